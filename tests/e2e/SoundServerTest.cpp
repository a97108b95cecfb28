// The sound server going away around dictations with the system recognizer: a dictation it leaves
// in mid-speech ends with the microphone's error while the application keeps running, and a
// dictation while it is gone names the microphone too, not transcription; once it is back, the
// next dictation is heard without a restart of the application.
#include "E2ESupport.h"

#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "support/TaskRunner.h"
#include "support/WordErrorRate.h"

#include <QFile>

#include <cstdio>

namespace quill::test {
namespace {

constexpr unsigned long keysymEscape = 0xff1b;

const QString sentence = QStringLiteral("please call me tomorrow morning");

class SoundServerTest : public E2ETest
{
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
            QUILL_SKIP_OR_FAIL("the PocketSphinx English model is not installed");
    }

    // Dictates the sentence and returns what the client holds once it has been written.
    QString dictateAndRead()
    {
        m_receiver.clear();
        if (!dictate(speech(sentence)))
            return {};
        waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, std::chrono::seconds(60));
        waitForSettledText(m_receiver.text(), std::chrono::seconds(5));
        return m_receiver.text();
    }

    void expectHeard(const QString &typed)
    {
        WordErrorRate rate;
        rate.add(sentence, typed);
        std::printf("Sound server: \"%s\" heard as \"%s\" (%s)\n", qPrintable(sentence), qPrintable(typed),
                    qPrintable(rate.text()));
        EXPECT_LT(rate.rate(), 0.5) << app().output().toStdString();
    }

    bool running() { return app().process().state() == QProcess::Running; }

    // The error HUD stays until it is dismissed.
    void dismissError()
    {
        m_keys.tap({}, keysymEscape);
        waitUntilIdle();
    }
};

TEST_F(SoundServerTest, TheServerDyingInMidSpeechEndsTheDictationWithTheMicrophoneError)
{
    startSignedIn({});

    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app().output().toStdString();
    m_sound.feed(speech(sentence));
    // Some way into the speech: the capture is running, words are on their way to the recognizer.
    waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    m_sound.kill();
    ASSERT_TRUE(waitForState("error(permissionDenied)", std::chrono::seconds(30))) << app().output().toStdString();
    EXPECT_TRUE(running());
    screenshot(QStringLiteral("sound-server-gone-in-mid-speech"));
    dismissError();
    EXPECT_TRUE(running());
    EXPECT_TRUE(history().isEmpty()) << textOf(history()).toStdString();
    EXPECT_FALSE(app().output().contains("error(transcriptionFailed)")) << app().output().toStdString();
    expectCleanExit();
}

TEST_F(SoundServerTest, WhileTheServerIsGoneADictationNamesTheMicrophone)
{
    startSignedIn({});
    expectHeard(dictateAndRead());
    waitUntilIdle();

    m_sound.kill();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitForState("error", std::chrono::seconds(30))) << app().output().toStdString();
    EXPECT_TRUE(app().output().contains("Dictation: State error(permissionDenied)")) << app().output().toStdString();
    EXPECT_FALSE(app().output().contains("error(transcriptionFailed)")) << app().output().toStdString();
    dismissError();
    EXPECT_TRUE(running());
    expectCleanExit();
}

TEST_F(SoundServerTest, OnceTheServerIsBackTheNextDictationIsHeard)
{
    startSignedIn({});
    expectHeard(dictateAndRead());
    waitUntilIdle();

    m_sound.kill();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitForState("error", std::chrono::seconds(30))) << app().output().toStdString();
    dismissError();

    ASSERT_TRUE(m_sound.restart()) << m_sound.failureReason().toStdString();
    expectHeard(dictateAndRead());
    EXPECT_EQ(history().size(), 2) << textOf(history()).toStdString();
    EXPECT_TRUE(running());
    expectCleanExit();
}

} // namespace
} // namespace quill::test
