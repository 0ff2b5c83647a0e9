#pragma once
// What the store's tests share: a scratch home for every per-user folder, generated Calibre
// libraries, a recorder of the store's signals, and waiting helpers.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <nlohmann/json.hpp>

#include "store/tomekeepstore.h"

// Points HOME, XDG_* (but the runtime folder, which holds the session bus) and TMPDIR at a
// fresh folder, so settings, logs, traces and both cover caches land there.
class ScratchHome {
public:
    ScratchHome();
    QString path() const { return m_dir.path(); }
    QString errorLogText() const;
    QString traceText() const;

private:
    QTemporaryDir m_dir;
};

// Writes a library described as tools/library_generator documents it; fails the test on error.
bool makeLibrary(const nlohmann::json& description, const QString& dir);
bool makeSyntheticLibrary(int books, int coverW, int coverH, const QString& dir);

AppSettings localSettings(const QString& dir);

// Every signal of the store as one line each, in order.
class StoreRecorder : public QObject {
public:
    explicit StoreRecorder(TomekeepStore* store);
    QStringList events;
    void clear() { events.clear(); }
};

// How long a test waits for the store to answer: generous, since a wait ends as soon as the
// answer is there and the tests run beside a whole parallel test run, on two cores too.
constexpr int kStoreWaitMs = 20000;

// Spins the event loop until the store is idle (no load, no kept load) or the time is up.
bool waitIdle(TomekeepStore& store, int timeoutMs = kStoreWaitMs);
// Spins the event loop until no cover fetch runs and the last batch has reached the model.
bool waitCoversSettled(TomekeepStore& store, int timeoutMs = kStoreWaitMs);

// main() for the store's tests: the scratch home must exist before the application object.
#define TOMEKEEP_STORE_TEST_MAIN(TestClass)         \
    int main(int argc, char** argv) {               \
        ScratchHome home;                           \
        QApplication app(argc, argv);               \
        app.setOrganizationName("Orvane Software"); \
        app.setApplicationName("Orvane Tomekeep");  \
        TestClass test;                             \
        test.home = &home;                          \
        return QTest::qExec(&test, argc, argv);     \
    }
