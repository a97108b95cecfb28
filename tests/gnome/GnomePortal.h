// GNOME's own desktop portal on the test's compositor: Debian's xdg-desktop-portal frontend told
// to use only xdg-desktop-portal-gnome (whatever other backends are installed), that backend on
// the compositor's Wayland display, and a user who answers its consent dialog through the
// accessibility bus. The backend's crash is told apart from our fault: crashed() says so, with
// its output, and restart() brings it back.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quill::test {

class GnomePortal
{
public:
    enum class Answer { share, cancel };

    ~GnomePortal();

    // Which portal backends the frontend is told of: GNOME's alone, or with KDE Plasma's beside it,
    // as on a machine with both desktops installed (the frontend then takes Plasma's for what
    // GNOME's lacks).
    enum class Backends { gnomeOnly, kdeBeside };

    // False with a reason when the desktop's portal can't run here.
    bool start(Answer answer = Answer::share, Backends backends = Backends::gnomeOnly);
    QString failureReason() const { return m_failure; }

    // The backend ended by a signal (or failed to start) since it was started.
    bool crashed() const { return m_crashed; }
    // What the backend and the frontend wrote: for a failure's message.
    QString log();
    // A backend that crashed is started again (once is what a case allows).
    bool restart();

    // Consent dialogs seen and answered so far, and when the last one was answered.
    int dialogsSeen() const { return m_dialogs; }
    int dialogsAnswered() const { return m_answered; }
    // Milliseconds from the dialog's appearance to its answer, and the clock since the answer.
    qint64 lastAnswerMs() const { return m_answerMs; }
    const QElapsedTimer &sinceAnswer() const { return m_sinceAnswer; }

private:
    bool fail(const QString &reason);
    bool startBackend();
    void stopProcess(QProcess &process);
    void readAnswerer();

    QTemporaryDir m_portals;
    QProcess m_backend;
    QProcess m_frontend;
    QProcess m_answerer;
    QByteArray m_log;
    QString m_failure;
    bool m_crashed = false;
    int m_dialogs = 0;
    int m_answered = 0;
    QElapsedTimer m_sinceDialog;
    QElapsedTimer m_sinceAnswer;
    qint64 m_answerMs = -1;
};

// The compositor's seat gets its keyboard (a remote-desktop session of the compositor's own that
// taps Shift once): without one no window takes the keyboard focus, and no Wayland client can
// own or read the clipboard. False with the reason in `why`.
bool giveTheSeatAKeyboard(QString &why);

} // namespace quill::test
