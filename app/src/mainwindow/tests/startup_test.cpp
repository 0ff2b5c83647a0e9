// The process's start-up step: the bound on the allocator's arenas, and the user's own bound
// through glibc's variables. glibc reads those only when a process starts and has no getter
// for the bound, so each row runs this executable afresh and counts the arenas it ends with.

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "mainwindow/startup.h"

namespace {

constexpr int kThreads = 6;

// The child: the start-up step, then threads that each allocate while all of them are alive.
// glibc gives each such thread an arena of its own while the bound allows, so the count of
// arenas is the bound (or one more than the threads). Prints that count.
// The blocks are kept until every thread has ended: a block freed where it was allocated lets
// the compiler drop the pair, and the threads then take arenas only as they end, each reusing
// the last one's when it ended first, so the count would follow the scheduler.
int printArenasAfterThreads() {
    prepareProcess();
    std::latch allocated(kThreads);
    std::vector<void*> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&allocated, &block = blocks[i]] {
            block = std::malloc(4096);
            allocated.arrive_and_wait();
        });
    }
    for (std::thread& t : threads) t.join();
    for (void* block : blocks) std::free(block);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr || malloc_info(0, out) != 0) return 1;
    std::fclose(out);
    int arenas = 0;
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
        rest.remove_prefix(rest.find("<heap nr=") + 1);
        ++arenas;
    }
    std::free(text);
    std::printf("%d\n", arenas);
    return 0;
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void arenaBound_data() {
        QTest::addColumn<QString>("variable");  // NAME=value in the child's environment, if any
        QTest::addColumn<int>("arenas");
        QTest::newRow("none set") << "" << 2;
        QTest::newRow("MALLOC_ARENA_MAX") << "MALLOC_ARENA_MAX=4" << 4;
        QTest::newRow("MALLOC_ARENA_MAX empty") << "MALLOC_ARENA_MAX=" << 2;
        QTest::newRow("tunable") << "GLIBC_TUNABLES=glibc.malloc.arena_max=4" << 4;
        QTest::newRow("tunable among others")
            << "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.malloc.arena_max=3" << 3;
        QTest::newRow("other tunables only")
            << "GLIBC_TUNABLES=glibc.malloc.arena_test=4:glibc.malloc.check=0" << 2;
    }

    void arenaBound() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizer's allocator stands in for glibc's arenas");
#endif
        QFETCH(QString, variable);
        QFETCH(int, arenas);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("MALLOC_ARENA_MAX"));
        env.remove(QStringLiteral("GLIBC_TUNABLES"));
        if (!variable.isEmpty()) env.insert(variable.section('=', 0, 0), variable.section('=', 1));
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("arenas")});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput().trimmed().toInt(), arenas);
    }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "arenas") == 0) return printArenasAfterThreads();
    QCoreApplication app(argc, argv);
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
