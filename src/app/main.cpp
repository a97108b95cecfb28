// Entry point: one running instance per user, an X display, then the tray application.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "platform/linux/system/LocalSocketSingleInstance.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/xdg/SchemeHandlerRegistration.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QThread>

#include <cstdio>
#include <optional>

using namespace quill;

namespace {

// Another start won the race to listen: hand over to it once it listens, for up to a second.
bool handOverToWinner(SingleInstance &instance)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1000) {
        if (instance.handOver(QString()))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Answered before anything starts or reaches a running instance, with or without a display.
    const CommandLine commandLine = CommandLine::parse(argc, argv);
    switch (commandLine.action) {
    case CommandLine::Action::help:
        std::fputs(qPrintable(CommandLine::usage()), stdout);
        return 0;
    case CommandLine::Action::version:
        std::fputs("Quillbend Parlex " QUILL_VERSION "\n", stdout);
        return 0;
    case CommandLine::Action::usageError:
        std::fprintf(stderr, "quillbend: %s\n\n%s", qPrintable(commandLine.error), qPrintable(CommandLine::usage()));
        return 2;
    case CommandLine::Action::start:
        break;
    }

    // A sign-in callback needs no display to reach the running instance.
    LocalSocketSingleInstance instance;
    // A command the user bound in the desktop's keyboard settings: it goes to the running
    // instance, and this process ends at once.
    if (const std::optional<QString> command = instanceCommand(argc, argv)) {
        if (instance.handOver(*command))
            return 0;
        std::fputs("Quillbend Parlex is not running: start it, then use this command\n", stderr);
        return 1;
    }
    if (handOverToRunningInstance(instance, QStringLiteral("quillbend"), argc, argv))
        return 0;

    // Without a display Qt would abort with a core dump and advice about reinstalling.
    if (!X11Connection::canConnect()) {
        std::fputs("Quillbend Parlex needs an X11 desktop session: no display found\n", stderr);
        return 1;
    }

    // In a Wayland session our windows stay on XWayland: the panel's shape, the toasts, the
    // clipboard and the keys we send are X11's.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && (platform.isEmpty() || platform.startsWith("wayland")))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlex"));
    QApplication::setOrganizationName(QStringLiteral("Quillbend"));
    // No display name: Qt would append it to every window title, and ours already name the
    // application where they should.
    QApplication::setApplicationVersion(QStringLiteral(QUILL_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quillbend.parlex"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/com.quillbend.parlex.svg")));
    // A tray application: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!instance.listen()) {
        handOverToWinner(instance);
        return 0;
    }

    // The browser's sign-in callback comes back through the desktop to this executable,
    // wherever it was started from.
    const QString executable = QCoreApplication::applicationFilePath();
    QString callbackProblem;
    if (!executable.isEmpty() && QFileInfo::exists(executable)) {
        callbackProblem = SchemeHandlerRegistration::userProblem(SchemeHandlerRegistration::ensure(executable));
        if (!callbackProblem.isEmpty())
            std::fputs("Quillbend Parlex could not register itself for sign-in callbacks\n", stderr);
    }

    Application application(instance);
    application.setSignInCallbackProblem(callbackProblem);
    application.start();
    return QApplication::exec();
}
