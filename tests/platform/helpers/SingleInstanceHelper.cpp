// A stand-in for a start of the application, for the single-instance tests:
//   single_instance_helper <socket path> [application arguments...]
// It does what main() does: hands a "quillbend:" argument to the running instance and exits
// ("handed-over"), or becomes the running instance ("listening"), prints every message it
// receives ("received <message>") and runs until its standard input closes. A line "relaunch" on
// its input makes way for a new process of itself, as the application's restart does
// ("relaunched <pid>", then it exits), or says "relaunch-failed" and goes on; the program it
// starts is $QUILL_RELAUNCH_PROGRAM when set, else itself. The new process runs until it is
// terminated: the input it shares with the old one closes as soon as the test sees that one end.
#include "platform/linux/system/LocalSocketSingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace quill;

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // A relaunched process shares its output with one that may be gone and read by nobody.
    std::signal(SIGPIPE, SIG_IGN);
    LocalSocketSingleInstance instance(QString::fromLocal8Bit(argv[1]));
    // The application's own arguments follow the socket path.
    char **appArgv = argv + 1;
    int appArgc = argc - 1;
    if (handOverToRunningInstance(instance, QStringLiteral("quillbend"), appArgc, appArgv)) {
        say(QStringLiteral("handed-over"));
        return 0;
    }

    QCoreApplication app(appArgc, appArgv);
    if (!instance.listen()) {
        say(QStringLiteral("not-listening"));
        return 3;
    }
    QObject::connect(&instance, &SingleInstance::messageReceived, &app,
                     [](const QString &message) { say(QStringLiteral("received ") + message); });
    QObject::connect(&instance, &SingleInstance::startedAgain, &app, [] { say(QStringLiteral("started-again")); });
    const bool relaunched = qEnvironmentVariableIsSet("QUILL_HELPER_RELAUNCHED");
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            if (!relaunched)
                QCoreApplication::quit();
            return;
        }
        if (!QByteArray(buffer, static_cast<qsizetype>(n)).contains("relaunch"))
            return;
        QString program = qEnvironmentVariable("QUILL_RELAUNCH_PROGRAM");
        if (program.isEmpty())
            program = QStringLiteral("/proc/self/exe");
        // The socket path is the first of the arguments the new process needs.
        qint64 pid = 0;
        qputenv("QUILL_HELPER_RELAUNCHED", "1");
        if (!startReplacementInstance(instance, program, QCoreApplication::arguments(), &pid)) {
            say(QStringLiteral("relaunch-failed"));
            return;
        }
        say(QStringLiteral("relaunched ") + QString::number(pid));
        QCoreApplication::quit();
    });
    say(QStringLiteral("listening ") + QCoreApplication::arguments().join(QLatin1Char(' ')));
    return app.exec();
}
