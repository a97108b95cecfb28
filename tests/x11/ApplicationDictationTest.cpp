// Whole dictations through the application executable, with every outside party made here: the
// test's X server with a receiving line edit in front, a private session bus with the
// accessibility bus launcher and a keyring holding the service key, a PulseAudio daemon whose
// microphone plays espeak-ng speech, and the fake web service as both hosts. The shortcut is
// pressed with XTest, the speech plays, the shortcut again, and the text lands in the line edit.
#include "TrayQueries.h"
#include "X11TestSupport.h"
#include "SyntheticKeyboard.h"

#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/SettingsKeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "support/FakeWebService.h"
#include "support/PrivateKeyring.h"
#include "support/PulseAudioDaemon.h"
#include "support/TaskRunner.h"
#include "support/WordErrorRate.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <signal.h>

namespace quill::test {
namespace {

constexpr unsigned long keysymSpace = 0x20;
constexpr unsigned long keysymX = 0x78;
constexpr unsigned long keysymControl = 0xffe3;
constexpr unsigned long keysymShift = 0xffe1;

const QString scriptedTranscript = QStringLiteral("Please send the report today.");
const QString spokenSentence = QStringLiteral("the weather is nice today");
// The sentences of the recognizer's own accuracy test, a dictation each.
const QStringList spokenSentences {
    QStringLiteral("the weather is nice today"),
    QStringLiteral("please call me tomorrow morning"),
    QStringLiteral("I would like a cup of coffee"),
    QStringLiteral("we need to buy some milk and bread"),
};

class ApplicationDictationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        if (!x11Display().hasWindowManager()) {
            ASSERT_TRUE(x11Display().startWindowManager());
        }
        if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            GTEST_SKIP() << "espeak-ng is not installed";
        if (!m_keyring.start())
            GTEST_SKIP() << "no private keyring: " << m_keyring.failureReason().toStdString();
        if (!m_sound.start())
            GTEST_SKIP() << "no PulseAudio daemon of our own: " << m_sound.failureReason().toStdString();
        startAccessibilityBus();
        m_web.setHandler("GET", "/user", [](const RecordedRequest &) {
            return FakeResponse::json(200, QByteArray(R"({"id":"u1","email":"a@example.com"})"));
        });
        m_web.setHandler("POST", "/transcription/whisper", [](const RecordedRequest &) {
            return FakeResponse::json(200, QJsonDocument(QJsonObject {{"text", scriptedTranscript}}).toJson());
        });
        ASSERT_TRUE(m_receiver.start());
    }

    void TearDown() override
    {
        if (!m_accessibilityBus)
            return;
        // The launcher ends its bus daemon only when asked to stop: a kill would leave the daemon
        // running after the test.
        QList<qint64> daemons = m_accessibilityDaemons;
        for (const qint64 pid : accessibilityDaemons())
            if (!daemons.contains(pid))
                daemons.append(pid);
        m_accessibilityBus->terminate();
        if (!m_accessibilityBus->waitForFinished(10000)) {
            m_accessibilityBus->kill();
            m_accessibilityBus->waitForFinished(3000);
        }
        // A launcher that ended before the test did (seen on a loaded machine) ended nothing: the
        // daemons it left are ended here.
        if (!waitUntil([&] { return std::none_of(daemons.begin(), daemons.end(), isRunning); },
                       std::chrono::seconds(5))) {
            for (const qint64 pid : daemons) {
                if (isRunning(pid))
                    ::kill(pid_t(pid), SIGTERM);
            }
        }
        const bool gone = waitUntil([&] { return std::none_of(daemons.begin(), daemons.end(), isRunning); },
                                    std::chrono::seconds(10));
        std::printf("Accessibility bus daemons: %lld before the teardown, %lld after\n", qint64(daemons.size()),
                    qint64(std::count_if(daemons.begin(), daemons.end(), isRunning)));
        QByteArray left;
        for (const qint64 pid : daemons) {
            if (isRunning(pid))
                left += QByteArray::number(pid) + ' ' + processName(pid) + '\n';
        }
        EXPECT_TRUE(gone) << "the accessibility bus daemon outlived the test:\n" << left.toStdString();
    }

    // The bus daemons the launcher started, from /proc; none once it is gone.
    QList<qint64> accessibilityDaemons() const
    {
        const qint64 parent = m_accessibilityBus ? m_accessibilityBus->processId() : 0;
        QList<qint64> children;
        if (parent <= 0)
            return children;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool isNumber = false;
            const qint64 pid = entry.toLongLong(&isNumber);
            if (isNumber && parentOf(pid) == parent && processName(pid) == "dbus-daemon")
                children.append(pid);
        }
        return children;
    }

    static std::optional<qint64> parentOf(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return std::nullopt;
        // "pid (name) state ppid ...": the name may hold spaces and brackets.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2)
            return std::nullopt;
        return fields[1].toLongLong();
    }

    static QByteArray processName(qint64 pid)
    {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    }

    // A process that ended but was not yet reaped counts as gone.
    static bool isRunning(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
    }

    // at-spi2-core's bus launcher on the private session bus, with accessibility switched on, as
    // a desktop with a screen reader has it.
    void startAccessibilityBus()
    {
        const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
        if (!QFile::exists(launcher))
            return;
        m_accessibilityBus = std::make_unique<QProcess>();
        m_accessibilityBus->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        m_accessibilityBus->start(launcher, {QStringLiteral("--launch-immediately")});
        m_accessibilityBus->waitForStarted(5000);
        for (int attempt = 0; attempt < 50; ++attempt) {
            QProcess set;
            set.start(QStringLiteral("gdbus"),
                      {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                       QStringLiteral("org.a11y.Bus"), QStringLiteral("--object-path"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                       QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"), QStringLiteral("<true>")});
            if (set.waitForFinished(3000) && set.exitCode() == 0) {
                // Known now: the launcher may end before the test does.
                m_accessibilityDaemons = accessibilityDaemons();
                return;
            }
            waitUntil([] { return false; }, std::chrono::milliseconds(100));
        }
    }

    void storeServiceKey()
    {
        QProcess store;
        store.start(QStringLiteral(QUILL_STORE_SERVICE_KEY), {QStringLiteral("qb_") + QString(40, QLatin1Char('e'))});
        ASSERT_TRUE(store.waitForFinished(30000));
        ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().toStdString();
    }

    // The settings of a user who finished the onboarding and dictates plain transcripts.
    void presetSettings(STTServiceType service)
    {
        SettingsKeyValueStore file(m_home.path() + QStringLiteral("/config/Quillbend/Parlex.conf"));
        file.setBool(QStringLiteral("onboarding_completed"), true);
        AppConfigStore config(file);
        GlobalDefaults defaults = config.globalDefaults();
        defaults.rewriteMode = DictationRewriteMode::transcriptionOnly;
        defaults.dictationOutputMode = DictationOutputMode::autoInsert;
        config.setGlobalDefaults(defaults);
        STTConfig stt = config.sttConfig();
        stt.selectedService = service;
        stt.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
        stt.userSelectedService = true;
        stt.autoDownloadState = AutoDownloadState::optedOut;
        config.setSttConfig(stt);
        ASSERT_TRUE(config.save());
    }

    QList<float> speech(const QStringList &voice, const QString &sentence)
    {
        const QString wave = m_home.filePath(QStringLiteral("speech.wav"));
        QProcess espeak;
        espeak.start(QStandardPaths::findExecutable(QStringLiteral("espeak-ng")),
                     voice + QStringList {QStringLiteral("-w"), wave, sentence});
        if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
            return {};
        QString error;
        QList<float> samples = m_sound.loadWithSox(wave, &error);
        // A pause after the last word, before the shortcut goes up: the recorder has the words
        // once the microphone has played a second of silence after them.
        samples.append(QList<float>(m_sound.microphoneFormat().sampleRate * m_sound.microphoneFormat().channelCount,
                                    0.0f));
        return samples;
    }

    void startApplication(ApplicationProcess &app)
    {
        app.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        app.setEnvironment(QStringLiteral("PULSE_SERVER"), m_sound.serverAddress());
        app.setEnvironment(QStringLiteral("BACKEND_HOST"), m_web.baseAddress());
        app.setEnvironment(QStringLiteral("FRONTEND_HOST"), m_web.baseAddress());
        app.start();
    }

    // The application holds the dictation shortcut once it says its hotkey manager started: it
    // logs that after its grabs took effect. (A probe grab of our own would take the shortcut
    // from the application when it grabs at that moment.)
    bool waitForShortcut(ApplicationProcess &app)
    {
        // The key is read from the keyring first, whose answers are slow under load.
        const bool started = waitUntil([&] { return app.output().contains("Hotkey manager started"); },
                                       std::chrono::seconds(60));
        return started && !app.output().contains("Shortcut held by another program");
    }

    bool recording() const
    {
        QProcess list;
        list.start(QStringLiteral("pactl"), {QStringLiteral("--server=") + m_sound.serverAddress(),
                                             QStringLiteral("list"), QStringLiteral("short"),
                                             QStringLiteral("source-outputs")});
        return list.waitForFinished(5000) && !list.readAllStandardOutput().trimmed().isEmpty();
    }

    void pressShortcut() { m_keys.tap({keysymControl, keysymShift}, keysymSpace); }

    // Shortcut, the speech, shortcut: what the line edit holds afterwards.
    QString dictate(const QList<float> &samples, ApplicationProcess &app)
    {
        // The previous dictation ends once its clipboard is restored and its HUD dismissed after
        // that; a press before then is ignored.
        waitUntil([this] { return !recording(); }, std::chrono::seconds(10));
        waitUntil(
            [&] {
                const QByteArray output = app.output();
                return output.count("Hiding dictation HUD") >= output.count("Showing dictation HUD");
            },
            std::chrono::seconds(30));
        m_receiver.clear();
        focus();
        pressShortcut();
        if (!waitUntil([this] { return recording(); }, std::chrono::seconds(10))) {
            ADD_FAILURE() << "the microphone was never opened\n" << app.output().toStdString();
            return {};
        }
        m_sound.feed(samples);
        // For the eye: the HUD over the application in front while it listens.
        const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");
        QDir().mkpath(artifacts);
        runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                              artifacts + QStringLiteral("/dictation-listening.png")});
        // The fake web service answers the application's socket meanwhile.
        waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
        pressShortcut();
        waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, std::chrono::seconds(60));
        return m_receiver.text();
    }

    void focus()
    {
        runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                               QString::number(m_receiver.window())});
        EXPECT_TRUE(m_receiver.waitForFocus());
    }

    QTemporaryDir m_home;
    PrivateKeyring m_keyring;
    PulseAudioDaemon m_sound;
    FakeWebService m_web;
    LineEditReceiver m_receiver;
    SyntheticKeyboard m_keys;
    std::unique_ptr<QProcess> m_accessibilityBus;
    QList<qint64> m_accessibilityDaemons;
};

TEST_F(ApplicationDictationTest, BackendTranscriptLandsInTheLineEdit)
{
    // The backend's session is ready as soon as it is open (the start message waits for the
    // desktop context, which may take the whole of a short dictation here), and streams the
    // transcript back once the audio has ended.
    FakeWebSocketScript script;
    script.onOpen = [](FakeWebSocketSession &session) { session.sendEvent({{"event", "session_ready"}}); };
    script.onMessage = [](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
        if (message.isBinary)
            return;
        const QString type = QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString();
        if (type == u"audio_end") {
            session.sendEvent({{"event", "transcription_progress"}, {"partial", scriptedTranscript.left(11)}});
            session.sendEvent({{"event", "transcription_complete"}, {"text", scriptedTranscript}});
            session.sendEvent({{"event", "message"}, {"content", scriptedTranscript}});
            session.sendEvent({{"event", "stream_end"}});
        }
    };
    m_web.setWebSocketScript(script);
    storeServiceKey();
    presetSettings(STTServiceType::openAIWhisper);
    ApplicationProcess app(m_home);
    startApplication(app);
    ASSERT_TRUE(waitForShortcut(app)) << app.output().toStdString();

    const QString typed = dictate(speech({}, spokenSentence), app);
    // The last burst may still be on its way when the first words showed.
    waitUntil([&] { return m_receiver.text().trimmed() == scriptedTranscript; }, std::chrono::seconds(20));
    EXPECT_EQ(m_receiver.text().trimmed(), scriptedTranscript) << typed.toStdString() << app.output().toStdString();
    ASSERT_EQ(m_web.webSocketSessions().size(), 1);
    EXPECT_FALSE(m_web.webSocketSessions().first()->receivedBinaries().isEmpty())
        << "the speech went over the socket\n" << app.output().toStdString();
    // Besides the loads of personas and their cards: the tray menu's after the sign-in, and the
    // dictation's own when it has no persona.
    for (const RecordedRequest &request : m_web.requests())
        EXPECT_TRUE(request.target == "/user" || request.target == "/ws/dictation"
                    || request.path().startsWith("/personas"))
            << request.target.toStdString();
}

TEST_F(ApplicationDictationTest, SystemRecognizerTranscribesTheSpeech)
{
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        GTEST_SKIP() << "the PocketSphinx English model is not installed";
    storeServiceKey();
    presetSettings(STTServiceType::appleSpeech);
    ApplicationProcess app(m_home);
    startApplication(app);
    ASSERT_TRUE(waitForShortcut(app)) << app.output().toStdString();

    WordErrorRate rate;
    for (const QString &sentence : spokenSentences) {
        const QString typed = dictate(speech({QStringLiteral("-v"), QStringLiteral("en-us+klatt")}, sentence), app);
        rate.add(sentence, typed);
        std::printf("Application, system recognizer: \"%s\" heard as \"%s\"\n", qPrintable(sentence),
                    qPrintable(typed.trimmed()));
    }
    std::printf("Application, system recognizer: word error rate %s\n", qPrintable(rate.text()));
    RecordProperty("word_error_rate", qPrintable(rate.text()));
    EXPECT_LT(rate.rate(), 0.5) << app.output().toStdString();
    // The persona list carries no speech.
    for (const RecordedRequest &request : m_web.requests())
        EXPECT_TRUE(request.target == "/user" || request.path().startsWith("/personas"))
            << "the speech never leaves the machine: " << request.target.toStdString();
}

TEST_F(ApplicationDictationTest, TheFirstDictationAfterAStartHearsAsWellAsTheLaterOnes)
{
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        GTEST_SKIP() << "the PocketSphinx English model is not installed";
    storeServiceKey();
    presetSettings(STTServiceType::appleSpeech);
    ApplicationProcess app(m_home);
    startApplication(app);
    ASSERT_TRUE(waitForShortcut(app)) << app.output().toStdString();

    // The same recording each time: only the recognizer's state can tell the first from the others.
    // The microphone is a quiet one, as many are, far from what the model was trained on.
    const QString said = spokenSentences.join(QStringLiteral(". "));
    QList<float> samples = speech({QStringLiteral("-v"), QStringLiteral("en-us+klatt")}, said);
    for (float &sample : samples)
        sample *= 0.02f;
    WordErrorRate first;
    WordErrorRate later;
    for (int dictation = 0; dictation < 3; ++dictation) {
        const QString typed = dictate(samples, app);
        std::printf("Application, system recognizer, dictation %d after the start: \"%s\"\n", dictation + 1,
                    qPrintable(typed.trimmed()));
        (dictation == 0 ? first : later).add(said, typed);
    }
    std::printf("Application, system recognizer: first dictation after the start %s, later ones %s\n",
                qPrintable(first.text()), qPrintable(later.text()));
    RecordProperty("first_dictation_word_error_rate", qPrintable(first.text()));
    RecordProperty("later_dictations_word_error_rate", qPrintable(later.text()));
    EXPECT_LE(first.rate(), later.rate() + 0.05) << app.output().toStdString();
    EXPECT_LT(later.rate(), 0.5);
}

TEST_F(ApplicationDictationTest, ACancelledDictationStaysCancelledAndTheNextPressStartsAnew)
{
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        GTEST_SKIP() << "the PocketSphinx English model is not installed";
    storeServiceKey();
    presetSettings(STTServiceType::appleSpeech);
    ApplicationProcess app(m_home);
    startApplication(app);
    ASSERT_TRUE(waitForShortcut(app)) << app.output().toStdString();
    const auto shows = [&](const char *state) {
        return waitUntil([&] { return app.output().contains(QByteArray("Dictation: State ") + state); },
                         std::chrono::seconds(30));
    };

    // Five presses: start, stop, cancel while the words are still being worked on, start, stop.
    m_receiver.clear();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app.output().toStdString();
    m_sound.feed(speech({QStringLiteral("-v"), QStringLiteral("en-us+klatt")}, spokenSentences[1]));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    pressShortcut();
    ASSERT_TRUE(shows("processing")) << app.output().toStdString();
    pressShortcut();
    ASSERT_TRUE(shows("cancelled")) << app.output().toStdString();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10)))
        << "the press after the cancel starts a dictation\n"
        << app.output().toStdString();
    // A second of silence, so that the recording holds audio (a loaded machine can deliver none
    // before the next press) and what it heard is nothing.
    const PulseAudioDaemon::MicrophoneFormat &format = m_sound.microphoneFormat();
    m_sound.feed(QList<float>(format.sampleRate * format.channelCount, 0.0f));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    pressShortcut();
    // That one heard nothing, and says so.
    ASSERT_TRUE(shows("error(emptyTranscript)")) << app.output().toStdString();
    const QByteArray log = app.output();
    const QByteArray afterCancel = log.mid(log.indexOf("Dictation: State cancelled"));
    EXPECT_FALSE(afterCancel.contains("Dictation: State inserted")) << log.toStdString();
    EXPECT_EQ(afterCancel.count("Dictation: State listening"), 1) << log.toStdString();
}

TEST_F(ApplicationDictationTest, WithoutASoundServerTheHudAsksForTheMicrophone)
{
    storeServiceKey();
    presetSettings(STTServiceType::openAIWhisper);
    // Where no sound server answers: no microphone at all.
    ApplicationProcess unheard(m_home);
    unheard.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    unheard.setEnvironment(QStringLiteral("PULSE_SERVER"),
                           QStringLiteral("unix:") + m_home.filePath(QStringLiteral("no-server")));
    unheard.setEnvironment(QStringLiteral("BACKEND_HOST"), m_web.baseAddress());
    unheard.setEnvironment(QStringLiteral("FRONTEND_HOST"), m_web.baseAddress());
    unheard.start();
    ASSERT_TRUE(waitForShortcut(unheard)) << unheard.output().toStdString();

    m_receiver.clear();
    focus();
    pressShortcut();
    ASSERT_TRUE(
        waitUntil([&] { return unheard.output().contains("Dictation: State error"); }, std::chrono::seconds(20)))
        << unheard.output().toStdString();
    EXPECT_TRUE(unheard.output().contains("Dictation: State error(permissionDenied)"))
        << unheard.output().toStdString();
    // For the eye: "Permission required" with its Settings button.
    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");
    QDir().mkpath(artifacts);
    runX11Tool(QStringLiteral("import"),
               {QStringLiteral("-window"), QStringLiteral("root"),
                artifacts + QStringLiteral("/dictation-no-microphone.png")});
    EXPECT_TRUE(m_web.requestsTo("/transcription/whisper").isEmpty());
}

TEST_F(ApplicationDictationTest, WithoutAKeyNothingIsTypedOrSent)
{
    presetSettings(STTServiceType::openAIWhisper);
    ApplicationProcess app(m_home);
    startApplication(app);
    // Signed out, the shortcut isn't taken at all: the press reaches the line edit as a key, and
    // so does a key after it, which says the press has come through.
    ASSERT_TRUE(waitUntil([&] { return app.output().contains("Keyring read"); }, std::chrono::seconds(60)));
    // Signed out, the onboarding comes forward: the receiver takes the focus after it.
    ASSERT_TRUE(waitUntil(
        [] {
            return !runX11Tool(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("^Welcome to Quillbend Parlex$")})
                        .trimmed()
                        .isEmpty();
        },
        std::chrono::seconds(60)));
    m_receiver.clear();
    focus();
    pressShortcut();
    m_keys.tap({}, keysymX);
    EXPECT_TRUE(waitUntil([&] { return m_receiver.text().trimmed() == QStringLiteral("x"); }, std::chrono::seconds(30)))
        << m_receiver.text().toStdString();
    EXPECT_FALSE(app.output().contains("Hotkey manager started")) << app.output().toStdString();
    EXPECT_FALSE(app.output().contains("Showing dictation HUD")) << app.output().toStdString();
    EXPECT_FALSE(recording());
    EXPECT_TRUE(m_web.requests().isEmpty());
}

} // namespace
} // namespace quill::test
