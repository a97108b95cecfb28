// Entry point: an X display, one running instance per user, then the tray application.
#include "app/Application.h"
#include "platform/linux/LocalSocketSingleInstance.h"
#include "platform/linux/X11Connection.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QThread>

#include <cstdio>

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
    // Without a display Qt would abort with a core dump and advice about reinstalling.
    if (!X11Connection::canConnect()) {
        std::fputs("Quillbend Parlex needs an X11 desktop session: no display found\n", stderr);
        return 1;
    }

    LocalSocketSingleInstance instance;
    if (handOverToRunningInstance(instance, QStringLiteral("quillbend"), argc, argv))
        return 0;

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

    Application application(instance);
    application.start();
    return QApplication::exec();
}
