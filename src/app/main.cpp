// Entry point: one running instance per user, then the tray application.
#include "app/Application.h"
#include "platform/linux/LocalSocketSingleInstance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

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
    LocalSocketSingleInstance instance;
    if (handOverToRunningInstance(instance, QStringLiteral("quillbend"), argc, argv))
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlex"));
    QApplication::setOrganizationName(QStringLiteral("Quillbend"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillbend Parlex"));
    QApplication::setApplicationVersion(QStringLiteral(QUILL_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quillbend.parlex"));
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
