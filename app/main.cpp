// The program's entry point: the self-test, or the application with its one window.

#include <QApplication>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mainwindow/mainwindow.h"
#include "mainwindow/startup.h"
#include "results/results.h"
#include "settings/appsettings.h"

namespace {

const char kSelfTestArg[] = "--selftest";
// How long the end of the run waits for device and cover tasks that are still running. A
// sync may take minutes; the upload resumes next time, so the process does not wait for it.
constexpr int kTaskGraceMs = 200;
constexpr std::chrono::milliseconds kCredentialGrace = std::chrono::seconds(5);

// The core's version object on standard output, with no line feed after it.
int selfTest() {
    QJsonValue value;
    QString error;
    if (!ffiOk(tomekeep_version(), value, error)) {
        std::fprintf(stderr, "version failed: %s\n", error.toUtf8().constData());
        return 1;
    }
    const QByteArray text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any application object: the self-test needs no display and touches no settings.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kSelfTestArg) == 0) return selfTest();
    }

    prepareProcess();
    int rc = 0;
    {
        QApplication app(argc, argv);
        prepareApplication();

        {
            auto window = std::make_unique<MainWindow>();
            window->show();
            rc = QApplication::exec();
        }
        // Saves made on the way out (the geometry, the view) may still be writing passwords.
        AppSettings::finishPendingCredentialJobs(kCredentialGrace);

        // The application object's destructor would wait for every pool task. Tasks hold
        // what they use themselves, so a cover fetch may finish on its own; a sync still
        // copying ends with the process instead of keeping it alive.
        if (!QThreadPool::globalInstance()->waitForDone(kTaskGraceMs)) {
            std::fflush(nullptr);
            std::_Exit(rc);
        }
    }
    return rc;
}
