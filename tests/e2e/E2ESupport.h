// The end-to-end harness: the real application executable with every outside party started by the
// test (X server with openbox and trayer, a line edit in front with a desktop entry of its own, a
// private session bus with the accessibility bus and a keyring, a PulseAudio daemon whose
// microphone plays espeak-ng speech, the fake web service as both hosts). It watches only from
// outside: the line edit's text, history.json, the clipboard, the fake's records, the daemon's
// capture streams, the log and the exit.
#pragma once

#include "SyntheticKeyboard.h"
#include "TrayQueries.h"
#include "X11TestSupport.h"

#include "settings/HistoryItem.h"
#include "settings/STTConfig.h"
#include "settings/SettingsEnums.h"
#include "support/FakeWebService.h"
#include "support/PrivateKeyring.h"
#include "support/PulseAudioDaemon.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// A component that cannot start: a skip with its reason on a developer's machine, a failure under
// CI, where everything must run.
#define QUILL_SKIP_OR_FAIL(reason)                                                                                     \
    do {                                                                                                               \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                       \
            FAIL() << (reason);                                                                                        \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (false)

namespace quill::test {

// What a road sets before the application starts.
struct RoadSettings
{
    STTServiceType service = STTServiceType::appleSpeech;
    OpenAIWhisperMode whisperMode = OpenAIWhisperMode::backendRouted;
    bool userSelectedService = true;
    DictationRewriteMode rewriteMode = DictationRewriteMode::transcriptionOnly;
    DictationOutputMode outputMode = DictationOutputMode::autoInsert;
    bool streamingInsertion = true;
    // The client's selected text goes with the context.
    bool selectionContext = true;
    // False: the dictation runs while the shortcut is held.
    bool toggleMode = true;
    // The receiver's own settings: its output mode for paste-last, when set.
    std::optional<OutputMode> receiverOutputMode;
    // Trigger and content of one enabled snippet, when set.
    std::optional<std::pair<QString, QString>> snippet;
};

// The receiver: a Qt line edit, or a GTK 3 entry where a case asks for one, in a window titled
// "Quill Receiver". Ours have the WM_CLASS "QuillReceiver"; the python3-gi program is left to
// GTK's defaults, as a user's own program is.
class E2EReceiver : public LineEditReceiver
{
public:
    enum class Toolkit { qt, gtk, pythonGtk };
    Toolkit toolkit = Toolkit::qt;

    bool start(const QString &applicationName = QStringLiteral("QuillReceiver"))
    {
        if (toolkit == Toolkit::gtk)
            return X11Client::start(QStringLiteral(QUILL_E2E_GTK_RECEIVER), {});
        if (toolkit == Toolkit::pythonGtk)
            return X11Client::start(QStringLiteral(QUILL_E2E_SYSTEM_PYTHON),
                                    {QStringLiteral(QUILL_E2E_PYTHON_GTK_ENTRY)});
        return LineEditReceiver::start(applicationName);
    }
};

class E2ETest : public ::testing::Test
{
protected:
    // The receiver's identifier: its desktop entry's name, found through its WM_CLASS.
    static inline const QString receiverId = QStringLiteral("quill-receiver");
    static inline const QString receiverName = QStringLiteral("Quill Receiver");
    static inline const QString serviceKey = QStringLiteral("qb_") + QString(40, QLatin1Char('e'));

    void SetUp() override;
    void TearDown() override;

    // The receiver again, as a program that never joins the accessibility bus: none of its fields
    // can be read or changed through the bus.
    void restartReceiverOffTheAccessibilityBus();
    // The receiver again, as a GTK 3 entry: ours, or a python3-gi program's.
    void restartReceiverAsGtk(E2EReceiver::Toolkit toolkit = E2EReceiver::Toolkit::gtk);
    // The receiver again, as a program of another D-Bus session on the same display, whose own
    // accessibility bus the display names from then on (its AT_SPI_BUS property): the bus GTK
    // looks for first, while the application's session names the first one.
    void restartReceiverInAnotherSession();
    // The shared start of a case: settings, a signed-in user, the application holding its shortcuts.
    void startSignedIn(const RoadSettings &settings);
    void storeServiceKey();
    void presetSettings(const RoadSettings &settings);
    void startApplication();
    void startApplication(ApplicationProcess &app);
    bool waitForShortcut(ApplicationProcess &app);
    ApplicationProcess &app() { return *m_app; }
    // SIGTERM, and the application ends with status 0.
    void expectCleanExit();

    // espeak-ng's speech of the sentence in the microphone's format, a second of silence after it.
    QList<float> speech(const QString &sentence, const QStringList &voice = klatt());
    static QStringList klatt() { return {QStringLiteral("-v"), QStringLiteral("en-us+klatt")}; }
    QList<float> silence(double seconds) const;

    // A capture stream on the daemon: the application's microphone is open.
    bool recording() const;
    void pressShortcut();
    void focus();
    // Waits until the last dictation's HUD is gone and the microphone closed: a press before
    // then would stop or be ignored.
    void waitUntilIdle();
    // Shortcut, the speech (in real time), shortcut. Returns once the speech has been fed and the
    // second press made; the caller waits for its own outcome. With beforeStop, the second press
    // waits until it holds (the event the road needs before the stop).
    bool dictate(const QList<float> &samples, const char *shot = nullptr, const std::function<bool()> &beforeStop = {});
    // A dictation over the WebSocket: stopped only once the fake has the session's start and its
    // first audio, since a stop before then (rightly) takes the combined upload instead.
    bool dictateOverSocket(const QList<float> &samples, const char *shot = nullptr);
    // The HUD's state lines in the log, "Dictation: State <state>".
    bool waitForState(const QByteArray &state, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    qsizetype stateCount(const QByteArray &state);

    // history.json as the application wrote it, newest first.
    QList<HistoryItem> history() const;
    // The receiver's text once it has held this text for a moment: nothing more on its way.
    bool waitForSettledText(const QString &expected, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    void screenshot(const QString &name) const;

    QTemporaryDir m_home;
    PrivateKeyring m_keyring;
    PulseAudioDaemon m_sound;
    FakeWebService m_web;
    E2EReceiver m_receiver;
    SyntheticKeyboard m_keys;
    std::unique_ptr<ApplicationProcess> m_app;
    QProcess *m_tray = nullptr;
    bool m_holdMode = false;

private:
    // at-spi2-core's launcher of one session's accessibility bus, and the bus daemons it started.
    struct AccessibilityBus
    {
        std::unique_ptr<QProcess> launcher;
        QList<qint64> daemons;
    };
    static void startAccessibilityBus(AccessibilityBus &bus, const QProcessEnvironment &environment);
    static void stopAccessibilityBus(AccessibilityBus &bus);
    static QList<qint64> accessibilityDaemons(const AccessibilityBus &bus);
    void keepArtefacts();

    AccessibilityBus m_accessibilityBus;
    // Another session's: its session bus, and its accessibility bus.
    std::unique_ptr<QProcess> m_otherSession;
    AccessibilityBus m_otherAccessibilityBus;
};

// The service's script of a WebSocket session that is ready at once and answers the end of audio
// with these events.
FakeWebSocketScript readySession(QList<QJsonObject> atAudioEnd);
// The newest WebSocket session has received its "session_start" and some audio.
bool socketStreaming(const FakeWebService &web);
// A JSON object of the service's events ("event" and its fields).
QJsonObject event(const char *name, const QList<std::pair<const char *, QString>> &fields = {});
QString textOf(const QList<HistoryItem> &items);
// The requests of a dictation: every one but the start-up's user and persona loads.
qsizetype dictationRequestCount(const FakeWebService &web);

} // namespace quill::test
