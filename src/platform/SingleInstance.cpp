#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QProcess>

#include <cstring>

namespace quill {

bool InstanceCommand::isCommand(const QString &argument)
{
    return argument == toggleDictation || argument == pasteLast;
}

std::optional<QString> instanceCommand(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (InstanceCommand::isCommand(argument))
            return argument;
    }
    return std::nullopt;
}

bool handOverToRunningInstance(SingleInstance &instance, const QString &scheme, int &argc, char **argv)
{
    if (argc < 1)
        return instance.handOver(QString());
    const QByteArray prefix = scheme.toUtf8() + ':';
    QString address;
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        char *argument = argv[i];
        if (qstrnicmp(argument, prefix.constData(), prefix.size()) != 0) {
            argv[kept++] = argument;
            continue;
        }
        if (!found) {
            address = QString::fromLocal8Bit(argument);
            found = true;
        }
        // The command line shown in /proc is this memory itself.
        std::memset(argument, 0, std::strlen(argument));
    }
    argc = kept;
    argv[argc] = nullptr;
    return instance.handOver(address);
}

bool startReplacementInstance(SingleInstance &instance, const QString &program, const QStringList &arguments,
                              qint64 *pid)
{
    // Still listening, this instance would take the new one's start for a second start of its
    // own, and the new one would hand over and exit.
    instance.stop();
    if (QProcess::startDetached(program, arguments, QString(), pid))
        return true;
    instance.listen();
    return false;
}

} // namespace quill
