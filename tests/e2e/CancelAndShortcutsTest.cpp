// Cancelling a dictation (Escape while listening and while processing, the shortcut while
// processing), and the shortcuts that act without the HUD: paste-last and the mode switch.
#include "E2ESupport.h"

#include "platform/Clock.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "settings/HistoryStore.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <memory>

namespace quill::test {
namespace {

constexpr unsigned long keysymEscape = 0xff1b;
constexpr unsigned long keysymV = 0x76;
constexpr unsigned long keysymX = 0x78;
constexpr unsigned long keysym2 = 0x32;
constexpr unsigned long keysymControl = 0xffe3;
constexpr unsigned long keysymShift = 0xffe1;
constexpr unsigned long keysymAlt = 0xffe9;
constexpr unsigned long keysymSuper = 0xffeb;

const QString spokenSentence = QStringLiteral("please send the report today");
const QString scriptedTranscript = QStringLiteral("Please send the report today.");

class CancelTest : public E2ETest
{
protected:
    // Remote transcription on the separate path: the fake can hold the transcript back.
    void startRemoteTranscription(std::shared_ptr<std::atomic<bool>> release)
    {
        if (QFile::exists(QStringLiteral(QUILL_SHIPPED_TINY_MODEL)))
            GTEST_SKIP() << "the shipped tiny model is in the build folder: the fall-back takes it instead";
        m_web.setHandler("POST", FakeRoutes::transcriptionWhisper, [release](const RecordedRequest &) {
            FakeResponse held = FakeResponse::json(200, QJsonObject {{"text", scriptedTranscript}});
            held.chunks.first().sendWhen = [release] { return release->load(); };
            return held;
        });
        RoadSettings settings;
        settings.service = STTServiceType::whisperKitLocal;
        settings.userSelectedService = false;
        startSignedIn(settings);
    }

    // After a cancel: the microphone closed, nothing typed, and the next dictation works. A cancel
    // after the recording ended keeps that recording in History to retry; one while listening
    // keeps nothing.
    void expectCancelledThenNextWorks(std::shared_ptr<std::atomic<bool>> release, qsizetype requestsBefore,
                                      bool recordingEnded = false)
    {
        ASSERT_TRUE(waitForState("cancelled")) << app().output().toStdString();
        EXPECT_TRUE(waitUntil([this] { return !recording(); }, std::chrono::seconds(10)))
            << "a capture stream outlived the cancel";
        waitUntilIdle();
        release->store(true);
        // The held answer, if any, has its time to arrive, and is dropped.
        waitUntil([] { return false; }, std::chrono::seconds(2));
        EXPECT_TRUE(m_receiver.text().isEmpty()) << m_receiver.text().toStdString();
        if (recordingEnded)
            expectOnlyTheCancelledRecordingKept();
        else
            EXPECT_TRUE(history().isEmpty()) << textOf(history()).toStdString();
        EXPECT_EQ(dictationRequestCount(m_web), requestsBefore) << "a request started after the cancel";

        m_receiver.clear();
        ASSERT_TRUE(dictate(speech(spokenSentence)));
        EXPECT_TRUE(waitForSettledText(scriptedTranscript)) << app().output().toStdString();
        waitUntilIdle();
        const QList<HistoryItem> items = history();
        ASSERT_EQ(items.size(), recordingEnded ? 2 : 1) << textOf(items).toStdString();
        EXPECT_EQ(items.first().text, scriptedTranscript);
        expectCleanExit();
    }

    // History holds the cancelled dictation as a failed one, with its recording, and nothing else.
    void expectOnlyTheCancelledRecordingKept()
    {
        const QList<HistoryItem> items = history();
        ASSERT_EQ(items.size(), 1) << textOf(items).toStdString();
        EXPECT_TRUE(items.first().transcriptionFailed);
        ASSERT_TRUE(items.first().recordingFile);
        QFile recording(m_home.filePath(QStringLiteral("data/Quillbend/recordings/") + *items.first().recordingFile));
        ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
        EXPECT_TRUE(recording.read(4) == "RIFF");
    }
};

TEST_F(CancelTest, EscapeWhileListening)
{
    auto release = std::make_shared<std::atomic<bool>>(true);
    startRemoteTranscription(release);
    if (IsSkipped() || HasFatalFailure())
        return;
    const qsizetype requestsBefore = dictationRequestCount(m_web);
    m_receiver.clear();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app().output().toStdString();
    m_sound.feed(speech(spokenSentence));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    m_keys.tap({}, keysymEscape);
    expectCancelledThenNextWorks(release, requestsBefore);
    // The Escape never reached the client: the HUD swallowed it, and the client kept the focus.
}

TEST_F(CancelTest, EscapeWhileTheServiceHoldsItsAnswer)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    startRemoteTranscription(release);
    if (IsSkipped() || HasFatalFailure())
        return;
    m_receiver.clear();
    ASSERT_TRUE(dictate(speech(spokenSentence)));
    ASSERT_TRUE(waitUntil([&] { return !m_web.requestsTo(FakeRoutes::transcriptionWhisper).isEmpty(); },
                          std::chrono::seconds(60)))
        << app().output().toStdString();
    ASSERT_TRUE(waitForState("processing"));
    const qsizetype requestsBefore = dictationRequestCount(m_web);
    m_keys.tap({}, keysymEscape);
    expectCancelledThenNextWorks(release, requestsBefore, true);
}

TEST_F(CancelTest, TheShortcutWhileProcessingCancelsAndTheNextPressStartsAnew)
{
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        QUILL_SKIP_OR_FAIL("the PocketSphinx English model is not installed");
    startSignedIn({});

    // Five presses: start, stop, cancel while the words are still being worked on, start, stop.
    m_receiver.clear();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app().output().toStdString();
    m_sound.feed(speech(QStringLiteral("please call me tomorrow morning")));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    pressShortcut();
    ASSERT_TRUE(waitForState("processing", std::chrono::seconds(30))) << app().output().toStdString();
    // The recorder has handed over the recording: the cancel then finds it to keep.
    ASSERT_TRUE(waitUntil([this] { return app().output().contains("Dictation recording finished"); },
                          std::chrono::seconds(30)))
        << app().output().toStdString();
    pressShortcut();
    ASSERT_TRUE(waitForState("cancelled", std::chrono::seconds(30))) << app().output().toStdString();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10)))
        << "the press after the cancel starts a dictation\n"
        << app().output().toStdString();
    // A second of silence, so that the recording holds audio (a loaded machine can deliver none
    // before the next press) and what it heard is nothing.
    m_sound.feed(silence(1.0));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    pressShortcut();
    // That one heard nothing, and says so.
    ASSERT_TRUE(waitForState("error(emptyTranscript)", std::chrono::seconds(30))) << app().output().toStdString();
    const QByteArray log = app().output();
    const QByteArray afterCancel = log.mid(log.indexOf("Dictation: State cancelled"));
    EXPECT_FALSE(afterCancel.contains("Dictation: State inserted")) << log.toStdString();
    EXPECT_EQ(afterCancel.count("Dictation: State listening"), 1) << log.toStdString();
    EXPECT_TRUE(m_receiver.text().isEmpty());
    // The cancelled dictation's recording stays to retry; the one that heard nothing adds nothing.
    expectOnlyTheCancelledRecordingKept();
}

class ShortcutsTest : public E2ETest
{
protected:
    void presetHistory(const QStringList &oldestFirst)
    {
        QFile::remove(m_home.filePath(QStringLiteral("data/Quillbend/history.json")));
        SystemClock clock;
        HistoryStore store(m_home.filePath(QStringLiteral("data/Quillbend")), clock);
        for (const QString &text : oldestFirst)
            ASSERT_TRUE(store.add(text));
    }

    void pressPasteLast() { m_keys.tap({keysymShift, keysymSuper}, keysymV); }
};

// Paste-last puts the newest entry into the client, or only on the clipboard when the client's
// own settings say copy only.
TEST_F(ShortcutsTest, PasteLastFollowsTheClientsOutputMode)
{
    for (const bool copyOnly : {false, true}) {
        SCOPED_TRACE(copyOnly ? "copy only" : "auto paste");
        if (m_app) {
            expectCleanExit();
            m_app.reset();
        }
        presetHistory({QStringLiteral("older entry"),
                       copyOnly ? QStringLiteral("copied entry") : QStringLiteral("newest entry")});
        RoadSettings settings;
        if (copyOnly)
            settings.receiverOutputMode = OutputMode::copyOnly;
        storeServiceKey();
        presetSettings(settings);
        const QByteArray earlier = "copied before";
        ASSERT_TRUE(m_receiver.copy({{QStringLiteral("text/plain"), earlier}}));
        startApplication();

        m_receiver.clear();
        focus();
        pressPasteLast();
        if (copyOnly) {
            EXPECT_TRUE(
                waitUntil([&] { return m_receiver.clipboard().value(QStringLiteral("text/plain")) == "copied entry"; },
                          std::chrono::seconds(20)))
                << app().output().toStdString();
            // A key after it says every key before it has come through.
            m_keys.tap({}, keysymX);
            EXPECT_TRUE(waitForSettledText(QStringLiteral("x"))) << m_receiver.text().toStdString();
        } else {
            EXPECT_TRUE(waitForSettledText(QStringLiteral("newest entry"))) << app().output().toStdString();
            EXPECT_TRUE(waitUntil([&] { return m_receiver.clipboard().value(QStringLiteral("text/plain")) == earlier; },
                                  std::chrono::seconds(10)));
        }
        // Paste-last records nothing new.
        EXPECT_EQ(history().size(), 2);
    }
    expectCleanExit();
}

// A mode switch changes the rewrite mode the next dictation sends.
TEST_F(ShortcutsTest, AModeSwitchChangesTheNextDictationsMode)
{
    m_web.setWebSocketScript(readySession({event("transcription_complete", {{"text", spokenSentence}}),
                                           event("message", {{"content", scriptedTranscript}}), event("stream_end")}));
    RoadSettings settings;
    settings.service = STTServiceType::openAIWhisper;
    settings.rewriteMode = DictationRewriteMode::polish;
    startSignedIn(settings);

    focus();
    m_keys.tap({keysymControl, keysymAlt}, keysym2);
    ASSERT_TRUE(waitUntil(
        [&] {
            return app().output().contains("Toast: Cleanup for")
                || app().output().contains("Toast: Dictation: Cleanup");
        },
        std::chrono::seconds(20)))
        << app().output().toStdString();
    m_receiver.clear();
    ASSERT_TRUE(dictateOverSocket(speech(spokenSentence)));
    EXPECT_TRUE(waitForSettledText(scriptedTranscript)) << app().output().toStdString();
    waitUntilIdle();
    ASSERT_EQ(m_web.webSocketSessions().size(), 1);
    const QStringList texts = m_web.webSocketSessions().first()->receivedTexts();
    ASSERT_FALSE(texts.isEmpty());
    const QJsonObject start = QJsonDocument::fromJson(texts.first().toUtf8()).object();
    EXPECT_EQ(start.value(QStringLiteral("rewrite_mode")).toString(), QStringLiteral("cleanup"))
        << texts.first().toStdString();
    ASSERT_EQ(history().size(), 1);
    EXPECT_EQ(history().first().rewriteMode, QStringLiteral("cleanup"));
    expectCleanExit();
}

// Signed out nothing is grabbed: the shortcuts reach the client as ordinary keys, nothing is
// typed, pasted or sent.
TEST_F(ShortcutsTest, SignedOutTheShortcutsAreOrdinaryKeys)
{
    presetHistory({QStringLiteral("from the history")});
    RoadSettings settings;
    settings.service = STTServiceType::openAIWhisper;
    presetSettings(settings);
    m_app = std::make_unique<ApplicationProcess>(m_home);
    startApplication(*m_app);
    ASSERT_TRUE(waitUntil([&] { return app().output().contains("Keyring read"); }, std::chrono::seconds(60)));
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
    pressPasteLast();
    m_keys.tap({}, keysymX);
    // The line edit takes Shift+Super+V for a capital V, as it takes any key nobody grabbed.
    EXPECT_TRUE(waitForSettledText(QStringLiteral("Vx"))) << m_receiver.text().toStdString();
    EXPECT_FALSE(app().output().contains("Hotkey manager started")) << app().output().toStdString();
    EXPECT_FALSE(app().output().contains("Showing dictation HUD")) << app().output().toStdString();
    EXPECT_FALSE(recording());
    EXPECT_TRUE(m_web.requests().isEmpty());
    EXPECT_EQ(history().size(), 1);
}

} // namespace
} // namespace quill::test
