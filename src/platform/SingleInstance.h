// One running instance per user. A later start of the application hands what it was started
// with (the browser's sign-in callback, a "quillbend:" address, or a command such as
// --toggle-dictation) to the running instance and exits; the running instance announces it with
// messageReceived() or commandReceived().
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

// The commands a later start hands to the running instance: what a user binds to keys in the
// desktop's own settings where the desktop offers applications no global shortcuts.
namespace InstanceCommand {
inline const QString toggleDictation = QStringLiteral("--toggle-dictation");
inline const QString pasteLast = QStringLiteral("--paste-last");
bool isCommand(const QString &argument);
} // namespace InstanceCommand

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Hands the message (possibly empty) to the instance of this user that listens. False when
    // none listens. Blocks briefly: meant for the start of main(), before any event loop runs.
    virtual bool handOver(const QString &message) = 0;
    // Starts receiving hand-overs. False when another instance already listens or is about to,
    // or when the hand-over point can't be made.
    virtual bool listen() = 0;
    // Stops receiving hand-overs and gives up the claim to listen, so that a new start of the
    // application becomes the running instance. listen() may take it up again.
    virtual void stop() = 0;

Q_SIGNALS:
    // A non-empty message handed over by a later start, other than a command.
    void messageReceived(const QString &message);
    // One of the InstanceCommand arguments, handed over by a later start.
    void commandReceived(const QString &command);
    // A later start that carried no address: the user opened the application again. Never a
    // messageReceived(""), which a waiting sign-in would take for its (failed) callback.
    void startedAgain();
};

// For the start of main(), before the application object exists: takes the first argument
// that begins with "<scheme>:" out of argv, and wipes every such argument from the process's
// command line as well (it may carry the user's key, and the command line is visible to every
// local user for as long as the process lives). Then, when another instance runs, hands it
// that address (or an empty message when there is none) and returns true: the caller exits.
// Returns false when this process is the first; the address is then dropped, since no sign-in
// can be waiting in a process that has just started.
bool handOverToRunningInstance(SingleInstance &instance, const QString &scheme, int &argc, char **argv);

// The first InstanceCommand among the arguments, if any.
std::optional<QString> instanceCommand(int argc, char **argv);

// Makes way for a new process of the application: stops listening, then starts `program` with
// `arguments` detached, so that it becomes the running instance; the caller then quits. When it
// can't start, listens again and returns false. `pid`, when given, receives the new process's id.
bool startReplacementInstance(SingleInstance &instance, const QString &program, const QStringList &arguments,
                              qint64 *pid = nullptr);

} // namespace quill
