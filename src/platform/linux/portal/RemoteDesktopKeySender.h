// Synthetic keys for native Wayland windows through the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop): a session with the keyboard device only, keys sent by
// keysym. The desktop asks the user once: the session persists (persist_mode 2) and its restore
// token is kept in our settings, so later sessions start without a dialog. A refusal is answered
// once: chords after it fail as refused without asking again until the next insertion begins.
// (Debian 12's xdg-desktop-portal, 1.16, passes no persist mode on: there the user is asked once
// per session, and the session lasts as long as we run.)
//
// Every call has a deadline; the start, where the desktop may show its dialog, a longer one. The
// first key event of a new session is known to be lost, so a new session begins with a harmless
// one; keys may still be dropped while the compositor sets the new keyboard up, and nothing tells
// when it has: a chord counts as posted once the portal took its keys, and whether it arrived shows
// only in the target's fetch of the text (canLoseChords(), on GNOME). Where the compositor doesn't
// carry our X clipboard to native windows (pastesOurClipboard(), KDE Plasma), text is typed
// instead, a keysym for each character. Modifiers the user still holds from the shortcut
// (setHeldModifiers) are let go before each chord, and never pressed again: a compositor keeps a
// virtual key pressed until that device lets it go. Nothing is let go by default: which modifiers
// are down can't be asked on Wayland, and mutter ignores a release of a key its virtual keyboard
// didn't press.
#pragma once

#include "platform/KeySender.h"
#include "platform/KeyValueStore.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace quill {

class RemoteDesktopKeySender final : public QObject, public KeySender
{
    Q_OBJECT
public:
    struct Timings
    {
        // A method call, and a request the desktop answers without asking anyone.
        std::chrono::milliseconds call {5000};
        // The start, while the desktop's dialog may wait for the user.
        std::chrono::milliseconds permission {120000};
        // After the warm-up key of a new session, before its first chord.
        std::chrono::milliseconds afterWarmUp {300};
    };

    // The settings key of the restore token.
    static inline const QString restoreTokenKey = QStringLiteral("remote_desktop_restore_token");

    RemoteDesktopKeySender(QDBusConnection bus, KeyValueStore &settings, Timings timings, QObject *parent = nullptr);
    RemoteDesktopKeySender(QDBusConnection bus, KeyValueStore &settings, QObject *parent = nullptr);
    ~RemoteDesktopKeySender() override;

    // Whether the desktop offers the portal with a keyboard device.
    QCoro::Task<bool> isAvailable();

    // The keysyms of the modifiers the user holds now, let go before each chord.
    void setHeldModifiers(std::function<QList<int>()> provider) { m_heldModifiers = std::move(provider); }

    // Posted only on a started session; pasteInto() starts one first.
    bool sendPaste(PasteChord chord = PasteChord::controlV) override;
    bool sendBackspaces(int count) override;
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord,
                                        Check check) override;
    void beginInsertion() override;
    bool canLoseChords(const std::optional<RunningApplication> &) const override { return m_canLoseChords; }
    // Whether the compositor is one known to drop a new virtual keyboard's first keys (GNOME's
    // mutter): only there is an unanswered chord worth sending again. Elsewhere a chord that
    // brought no fetch of our text may have pasted something else (a clipboard the desktop
    // didn't hand over), and must not go again. Read from XDG_CURRENT_DESKTOP by default.
    void setChordsCanBeLost(bool canLose) { m_canLoseChords = canLose; }
    static bool desktopDropsNewKeyboardKeys();

    // Whether the desktop's compositor hands our X clipboard to native Wayland windows, so that
    // the chord pastes our text there: mutter does; kwin 5.27 only while an XWayland window has
    // the focus, never for the native window the keys go to. Read from XDG_CURRENT_DESKTOP by
    // default.
    bool pastesOurClipboard(const std::optional<RunningApplication> &) const override
    {
        return m_clipboardReachesNative;
    }
    void setPastesOurClipboard(bool pastes) { m_clipboardReachesNative = pastes; }
    static bool desktopBridgesClipboard();
    bool canType(const std::optional<RunningApplication> &target, const QString &text) const override;
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text) override;
    // The check is asked once the session is ready, right before the keys go.
    QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text, Check check) override;
    // The keysym of a character (a line break's is Return); absent for another control character.
    static std::optional<int> keysymFor(char32_t character);
    // Which keysyms the desktop types. kwin 5.27 types only those its layout has a key for (at any
    // level), and drops the others without a word; by default printable ASCII, Return and Tab.
    void setTypeableKeysyms(std::function<bool(int keysym)> typeable) { m_typeable = std::move(typeable); }
    static bool isAsciiKeysym(int keysym);

    bool hasSession() const { return !m_session.isEmpty(); }
    // Keys are sent one at a time; whether some are still on their way.
    bool isSendingKeys() const { return m_keyInFlight; }

Q_SIGNALS:
    // The desktop (or the user in its dialog) refused the keyboard; once per refusal.
    void refused();
    // A session start ended, however it went.
    void sessionSettled();
    // Every key queued so far has been answered.
    void keysSent();

private Q_SLOTS:
    void onSessionClosed();

private:
    enum class Start { started, refused, failed };
    QCoro::Task<Start> startSession();
    // Starts the session where there is none yet; absent once it is there, else why not.
    QCoro::Task<std::optional<ChordOutcome>> readySession();
    // Once every key queued so far was taken; false when we went away meanwhile.
    QCoro::Task<bool> keysTaken();
    // A request's answer (response code and results); absent at the deadline or on an error.
    struct Answer
    {
        uint response = 2;
        QVariantMap results;
    };
    QCoro::Task<std::optional<Answer>> request(QString method, QList<QVariant> arguments, QString handleToken,
                                               std::chrono::milliseconds deadline);
    QString newToken();
    void key(int keysym, bool pressed);
    void sendNextKey();
    void tap(const QList<int> &chord);
    void closeSession();

    QDBusConnection m_bus;
    KeyValueStore &m_settings;
    Timings m_timings;
    std::function<QList<int>()> m_heldModifiers;
    QString m_session;
    struct QueuedKey
    {
        int keysym = 0;
        bool pressed = false;
    };
    QList<QueuedKey> m_keyQueue;
    bool m_keyInFlight = false;
    bool m_starting = false;
    bool m_refusedThisInsertion = false;
    bool m_canLoseChords = desktopDropsNewKeyboardKeys();
    bool m_clipboardReachesNative = desktopBridgesClipboard();
    std::function<bool(int)> m_typeable = isAsciiKeysym;
    quint64 m_tokens = 0;
};

} // namespace quill
