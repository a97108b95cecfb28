// The dictation shortcut in toggle mode pressed by a hand that lingers: each press held past the
// server's repeat delay, so that its own auto-repeat runs, and the text pasted while the stop is
// still held. A held press is one press: one dictation, its text inserted once, none of the
// shortcut's repeated keys in the window in front, nothing left listening, one History entry.
#include "E2ESupport.h"

#include "support/TaskRunner.h"

#include <QFile>
#include <QJsonObject>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long keysymSpace = 0x20;
constexpr unsigned long keysymControl = 0xffe3;
constexpr unsigned long keysymShift = 0xffe1;

const QString spokenSentence = QStringLiteral("please send the report today");
const QString scriptedTranscript = QStringLiteral("Please send the report today.");

// Well past the server's default repeat delay (660 ms, then 25 a second).
constexpr std::chrono::milliseconds lingeringHold = 1500ms;

class HeldShortcutTest : public E2ETest, public ::testing::WithParamInterface<ReleaseOrder>
{
protected:
    // A hand's press of the shortcut: whileHeld once the key is down, then held on.
    void pressAndLinger(const std::function<void()> &whileHeld)
    {
        m_keys.pressByHand({keysymControl, keysymShift}, keysymSpace, GetParam(), whileHeld, lingeringHold);
    }
};

TEST_P(HeldShortcutTest, AHeldPressIsOnePressAndItsRepeatsReachNoWindow)
{
    if (QFile::exists(QStringLiteral(QUILL_SHIPPED_TINY_MODEL)))
        GTEST_SKIP() << "the shipped tiny model is in the build folder: the fall-back takes it instead";
    // Remote transcription on the separate path: one scripted transcript, one request a dictation.
    m_web.setHandler("POST", FakeRoutes::transcriptionWhisper, [](const RecordedRequest &) {
        return FakeResponse::json(200, QJsonObject {{"text", scriptedTranscript}});
    });
    RoadSettings settings;
    settings.service = STTServiceType::whisperKitLocal;
    settings.userSelectedService = false;
    startSignedIn(settings);
    if (HasFatalFailure())
        return;
    const qsizetype requestsBefore = dictationRequestCount(m_web);

    m_receiver.clear();
    focus();
    // The start, held on after the microphone opened: the repeats that follow stop nothing.
    bool opened = false;
    pressAndLinger([&] { opened = waitUntil([this] { return recording(); }, 30s); });
    ASSERT_TRUE(opened) << app().output().toStdString();
    EXPECT_TRUE(recording()) << "a repeat of the start stopped the dictation\n" << app().output().toStdString();
    m_sound.feed(speech(spokenSentence));
    m_sound.waitUntilFed(std::chrono::seconds(60));
    EXPECT_TRUE(recording()) << app().output().toStdString();

    // The stop, held on until its text is in (the keyboard was given back for the paste while the
    // shortcut is down), and then past the repeat delay again.
    bool inserted = false;
    pressAndLinger([&] { inserted = waitUntil([this] { return m_receiver.text() == scriptedTranscript; }, 60s); });
    EXPECT_TRUE(inserted) << m_receiver.text().toStdString() << "\n" << app().output().toStdString();
    // Neither a second insertion nor a repeated space or NUL of the held keys.
    EXPECT_TRUE(waitForSettledText(scriptedTranscript)) << m_receiver.text().toStdString();
    waitUntilIdle();
    EXPECT_FALSE(recording()) << "the microphone stayed open\n" << app().output().toStdString();
    // One start and one stop of the shortcut, and a single dictation listened.
    EXPECT_EQ(app().output().count("Dictation START"), 1) << app().output().toStdString();
    EXPECT_EQ(app().output().count("Dictation END"), 1) << app().output().toStdString();
    EXPECT_EQ(stateCount("listening"), 1) << app().output().toStdString();
    EXPECT_EQ(stateCount("cancelled"), 0) << app().output().toStdString();
    EXPECT_EQ(dictationRequestCount(m_web) - requestsBefore, 1);
    const QList<HistoryItem> items = history();
    ASSERT_EQ(items.size(), 1) << textOf(items).toStdString();
    EXPECT_EQ(items.first().text, scriptedTranscript);

    expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(HandsLetGo, HeldShortcutTest,
                         ::testing::Values(ReleaseOrder::keyFirst, ReleaseOrder::modifiersFirst),
                         [](const ::testing::TestParamInfo<ReleaseOrder> &row) {
                             return std::string(row.param == ReleaseOrder::keyFirst ? "KeyFirst" : "ModifiersFirst");
                         });

} // namespace
} // namespace quill::test
