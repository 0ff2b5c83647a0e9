// ffiOk and ffiBytes against hand-made texts and buffers. The release functions are
// replaced at link time (--wrap) by recorders, so every release is seen: which pointer,
// which length, on which thread, and whether it came before parsing.
#include "results/ffiresult.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One recorded release: the pointer, the length (0 for strings) and the thread the release ran on.
struct Release {
    const void* data;
    size_t len;
    QThread* thread;
};
// This global is not synchronized and init clears it before each test. The worker-thread test
// appends from another thread only while the main thread is blocked waiting for that thread.
std::vector<Release> g_released;

}  // namespace

// This stands in for the core's string release. It records the call, then frees with std::free,
// which matches the strdup the tests use to build each text.
extern "C" void __wrap_tomekeep_string_free(char* text) noexcept {
    g_released.push_back({text, 0, QThread::currentThread()});
    // Poison before freeing: a parse that ran on the core's text after the release would
    // read this, not the envelope.
    if (text != nullptr) std::memset(text, 'X', std::strlen(text));
    std::free(text);
}

// The pointer and length are recorded exactly as given, including a null pointer with a non-zero
// length. free on null does nothing.
extern "C" void __wrap_tomekeep_bytes_free(const uint8_t* data, size_t len) noexcept {
    g_released.push_back({data, len, QThread::currentThread()});
    std::free(const_cast<uint8_t*>(data));
}

class FfiResultTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { g_released.clear(); }

    // Each row drives one ffiOk outcome. Where the expected error is "bad ffi json: ", that is
    // only a prefix, because Qt's own parse message follows it.
    void envelopes_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("ok object") << QByteArray(R"({"ok":{"books":3}})") << true
                                   << QJsonValue(QJsonObject{{"books", 3}}) << QString();
        QTest::newRow("ok null") << QByteArray(R"({"ok":null})") << true << QJsonValue()
                                 << QString();
        QTest::newRow("ok beats error")
            << QByteArray(R"({"ok":1,"error":"x"})") << true << QJsonValue(1) << QString();
        QTest::newRow("error text") << QByteArray(R"({"error":"Calibre database not found"})")
                                    << false << QJsonValue() << "Calibre database not found";
        QTest::newRow("empty object")
            << QByteArray("{}") << false << QJsonValue() << "unknown ffi error";
        QTest::newRow("error not text")
            << QByteArray(R"({"error":7})") << false << QJsonValue() << "unknown ffi error";
        QTest::newRow("array") << QByteArray("[1,2]") << false << QJsonValue()
                               << "bad ffi envelope";
        QTest::newRow("not json") << QByteArray("{oops") << false << QJsonValue()
                                  << "bad ffi json: ";
        QTest::newRow("empty text") << QByteArray("") << false << QJsonValue() << "bad ffi json: ";
    }

    void envelopes() {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);

        // A heap copy that the wrapper can poison and free. The single release must report this
        // exact pointer.
        char* owned = strdup(text.constData());
        // Both outputs start as "untouched", so the test proves ffiOk writes only the output that
        // matches its result and leaves the other alone.
        QJsonValue gotValue(QStringLiteral("untouched"));
        QString gotError = QStringLiteral("untouched");
        QCOMPARE(ffiOk(owned, gotValue, gotError), ok);
        if (ok) {
            QCOMPARE(gotValue, value);
            QCOMPARE(gotError, QStringLiteral("untouched"));
        } else {
            QCOMPARE(gotValue, QJsonValue(QStringLiteral("untouched")));
            if (error.startsWith(QLatin1String("bad ffi json: ")))
                QVERIFY2(gotError.startsWith(error) && gotError.size() > error.size(),
                         qPrintable(gotError));
            else
                QCOMPARE(gotError, error);
        }
        // Every non-null text, whether it parsed or not, is released exactly once, on the thread
        // that called ffiOk.
        QCOMPARE(g_released.size(), size_t(1));
        QCOMPARE(g_released[0].data, static_cast<const void*>(owned));
        QCOMPARE(g_released[0].thread, QThread::currentThread());
    }

    void parseErrorUsesQtText() {
        QJsonParseError expected;
        QJsonDocument::fromJson("{oops", &expected);
        QJsonValue v;
        QString error;
        // The strdup copy is released inside ffiOk, so nothing here has to free it.
        QVERIFY(!ffiOk(strdup("{oops"), v, error));
        QCOMPARE(error, QStringLiteral("bad ffi json: ") + expected.errorString());
    }

    void nullIsNotReleased() {
        QJsonValue v;
        QString error;
        QVERIFY(!ffiOk(nullptr, v, error));
        QCOMPARE(error, QStringLiteral("ffi returned null"));
        // A null text must never reach the release function.
        QVERIFY(g_released.empty());
    }

    void releasedOnTheCallingThread() {
        // The lambda runs on a new thread. wait blocks for up to 10 s, so the main thread reads
        // g_released only after the worker has finished with it.
        QThread* worker = QThread::create([] {
            QJsonValue v;
            QString error;
            ffiOk(strdup(R"({"ok":[]})"), v, error);
        });
        worker->start();
        QVERIFY(worker->wait(10000));
        QCOMPARE(g_released.size(), size_t(1));
        QCOMPARE(g_released[0].thread, worker);
        delete worker;
    }

    void bytes_data() {
        // allocate is the buffer size; -1 means no buffer. Otherwise allocate + 1 bytes are
        // allocated with malloc, and the first allocate bytes of "\xff\xd8\x00\x01" are copied in.
        QTest::addColumn<int>("allocate");  // -1: a null pointer
        QTest::addColumn<int>("len");
        QTest::newRow("empty pair") << -1 << 0;
        QTest::newRow("null with a length") << -1 << 5;
        QTest::newRow("buffer of length 0") << 4 << 0;
        QTest::newRow("cover") << 3 << 3;
    }

    void bytes() {
        QFETCH(int, allocate);
        QFETCH(int, len);
        uint8_t* data = nullptr;
        if (allocate >= 0) {
            data = static_cast<uint8_t*>(std::malloc(size_t(allocate) + 1));
            std::memcpy(data, "\xff\xd8\x00\x01", size_t(allocate));
        }
        const QByteArray copy = ffiBytes(TomekeepBytes{data, size_t(len)});
        // Only a non-null pointer with a non-zero length is copied. In the "cover" row that is 3
        // bytes, ff d8 00; the zero byte is kept because the length is explicit.
        const bool copied = data != nullptr && len > 0;
        QCOMPARE(copy, copied ? QByteArray("\xff\xd8\x00", 3) : QByteArray());
        QCOMPARE(g_released.size(), size_t(1));
        // In every row, the null-with-length row included, the exact pair passed in is released
        // once.
        QCOMPARE(g_released[0].data, static_cast<const void*>(data));
        QCOMPARE(g_released[0].len, size_t(len));
    }
};

QTEST_GUILESS_MAIN(FfiResultTest)
#include "ffiresult_test.moc"
