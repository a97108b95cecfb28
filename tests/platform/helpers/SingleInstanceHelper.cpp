// A stand-in for a start of the application, for the single-instance tests:
//   single_instance_helper <socket path> [application arguments...]
// It does what main() does: hands a "quillbend:" argument to the running instance and exits
// ("handed-over"), or becomes the running instance ("listening"), prints every message it
// receives ("received <message>") and runs until its standard input closes.
#include "platform/linux/LocalSocketSingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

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
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    say(QStringLiteral("listening ") + QCoreApplication::arguments().join(QLatin1Char(' ')));
    return app.exec();
}
