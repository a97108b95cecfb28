// The sound server going away around dictations with the system recognizer: a dictation it leaves
// in mid-speech types what was said until then while the application keeps running, one it leaves
// before any speech says only that the microphone stopped, and a dictation while it is gone or
// hung names the sound server, not a permission or transcription; once it is back, the next
// dictation is heard without a restart of the application.
#include "E2ESupport.h"

#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "support/TaskRunner.h"
#include "support/WordErrorRate.h"

#include <QElapsedTimer>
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

    // A dictation pressed for while the server is gone or hung: the HUD waits for the microphone
    // (it never claims to listen) until it names the sound server, whose remedy is not a
    // permission's, and the application goes on.
    // waitingShot: a screenshot of the HUD while it waits, where the wait lasts.
    void expectTheServerNamed(const QString &shot, const QString &waitingShot = {})
    {
        const qsizetype before = app().output().size();
        focus();
        pressShortcut();
        if (!waitingShot.isEmpty()) {
            ASSERT_TRUE(
                waitUntil([&] { return app().output().mid(before).contains("Dictation: State waitingForMicrophone"); },
                          std::chrono::seconds(30)))
                << app().output().toStdString();
            // Once the HUD is up: the wait has only begun.
            const QString pid = QString::number(app().process().processId());
            EXPECT_TRUE(waitUntil(
                [&] {
                    return !runX11Tool(QStringLiteral("xdotool"),
                                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), pid})
                                .trimmed()
                                .isEmpty();
                },
                std::chrono::seconds(10)));
            screenshot(waitingShot);
        }
        ASSERT_TRUE(waitForState("error", std::chrono::seconds(60))) << app().output().toStdString();
        screenshot(shot);
        const QByteArray sincePress = app().output().mid(before);
        EXPECT_TRUE(sincePress.contains("Dictation: State waitingForMicrophone")) << sincePress.toStdString();
        EXPECT_FALSE(sincePress.contains("Dictation: State listening")) << sincePress.toStdString();
        EXPECT_TRUE(app().output().contains("Dictation: State error(soundServerUnavailable)"))
            << app().output().toStdString();
        EXPECT_FALSE(app().output().contains("error(permissionDenied)")) << app().output().toStdString();
        EXPECT_FALSE(app().output().contains("error(transcriptionFailed)")) << app().output().toStdString();
        dismissError();
        EXPECT_TRUE(running());
    }

    // The error HUD stays until it is dismissed.
    void dismissError()
    {
        m_keys.tap({}, keysymEscape);
        waitUntilIdle();
    }
};

// What was said before the sound server died is typed as after the user's stop, and the HUD says
// the microphone stopped (not a missing permission, whose remedy would not help).
TEST_F(SoundServerTest, TheServerDyingInMidSpeechTypesWhatWasSaidAndSaysTheMicrophoneStopped)
{
    startSignedIn({});

    m_receiver.clear();
    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app().output().toStdString();
    const QList<float> spoken = speech(sentence);
    m_sound.feed(spoken);
    // Some way into the speech (a second of silence follows it): the first words have been said,
    // the last have not.
    const qint64 killAt = qint64(spoken.size() / m_sound.microphoneFormat().channelCount) * 45 / 100;
    ASSERT_TRUE(waitUntil([&] { return m_sound.fedFrames() >= killAt; }, std::chrono::seconds(30)));
    m_sound.kill();
    ASSERT_TRUE(waitUntil([this] { return app().output().contains("Microphone stopped: using what was recorded"); },
                          std::chrono::seconds(30)))
        << app().output().toStdString();
    if (waitForState("processing", std::chrono::seconds(10)))
        screenshot(QStringLiteral("sound-server-gone-in-mid-speech"));
    ASSERT_TRUE(waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, std::chrono::seconds(60)))
        << app().output().toStdString();
    waitForSettledText(m_receiver.text(), std::chrono::seconds(5));
    const QString typed = m_receiver.text();
    std::printf("Sound server killed in mid-speech: \"%s\" heard as \"%s\"\n", qPrintable(sentence), qPrintable(typed));
    EXPECT_TRUE(typed.contains(QStringLiteral("please"), Qt::CaseInsensitive)) << typed.toStdString();
    EXPECT_TRUE(waitForState("inserted", std::chrono::seconds(30))) << app().output().toStdString();
    ASSERT_TRUE(waitUntil([this] { return history().size() == 1; }, std::chrono::seconds(10)))
        << textOf(history()).toStdString();
    EXPECT_EQ(history().first().text.trimmed(), typed.trimmed());
    EXPECT_FALSE(app().output().contains("Dictation: State error")) << app().output().toStdString();
    EXPECT_TRUE(running());
    waitUntilIdle();
    EXPECT_TRUE(running());
    expectCleanExit();
}

// Killed before anything was said: one message, not "no speech" beside a notice that what was
// recorded is being used.
TEST_F(SoundServerTest, TheServerDyingBeforeAnySpeechSaysOnlyThatTheMicrophoneStopped)
{
    startSignedIn({});

    focus();
    pressShortcut();
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << app().output().toStdString();
    m_sound.feed(silence(3));
    ASSERT_TRUE(waitUntil([&] { return m_sound.fedFrames() >= m_sound.microphoneFormat().sampleRate / 2; },
                          std::chrono::seconds(30)));
    m_sound.kill();
    ASSERT_TRUE(waitForState("error(microphoneStopped)", std::chrono::seconds(60))) << app().output().toStdString();
    screenshot(QStringLiteral("sound-server-gone-before-speech"));
    // The card stays on it: the last state the HUD took.
    const QByteArray output = app().output();
    EXPECT_TRUE(
        output.mid(output.lastIndexOf("Dictation: State ")).startsWith("Dictation: State error(microphoneStopped)"))
        << output.toStdString();
    EXPECT_TRUE(history().isEmpty());
    EXPECT_TRUE(m_receiver.text().isEmpty()) << m_receiver.text().toStdString();
    dismissError();
    EXPECT_TRUE(running());
    expectCleanExit();
}

TEST_F(SoundServerTest, WhileTheServerIsGoneADictationNamesIt)
{
    startSignedIn({});
    expectHeard(dictateAndRead());
    waitUntilIdle();

    m_sound.kill();
    expectTheServerNamed(QStringLiteral("sound-server-gone"));
    expectCleanExit();
}

TEST_F(SoundServerTest, WhileTheServerHangsADictationNamesIt)
{
    startSignedIn({});
    expectHeard(dictateAndRead());
    waitUntilIdle();

    ASSERT_TRUE(m_sound.pause());
    expectTheServerNamed(QStringLiteral("sound-server-hung"), QStringLiteral("sound-server-hung-waiting"));
    ASSERT_TRUE(m_sound.resume());
    expectCleanExit();
}

// Started while the sound server is gone or hung: every press, the first included, brings the HUD
// waiting for the microphone, before anything is known of the microphone, and ends naming the
// sound server; none is lost to the input's start-up, nor to a cancelled start still waiting for
// a hung server.
TEST_F(SoundServerTest, EveryPressAfterAStartWithoutTheServerShowsTheHud)
{
    struct Case
    {
        const char *name;
        bool hung;
        int presses;
    };
    for (const Case &c : {Case {"gone", false, 10}, Case {"hung", true, 3}}) {
        SCOPED_TRACE(c.name);
        if (c.hung) {
            ASSERT_TRUE(m_sound.pause());
        } else {
            m_sound.kill();
        }
        QElapsedTimer sinceStart;
        sinceStart.start();
        startSignedIn({});
        if (HasFatalFailure())
            return;
        std::printf("Sound server %s: the shortcut taken %lld ms after the start\n", c.name,
                    static_cast<long long>(sinceStart.elapsed()));
        const QString pid = QString::number(app().process().processId());
        const auto hudShown = [&] {
            return !runX11Tool(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid})
                        .trimmed()
                        .isEmpty();
        };
        if (c.hung) {
            // A press, a second that cancels it while its start still waits for the server, and a
            // third: that one waits for the microphone behind the cancelled start, the HUD up.
            const qsizetype before = app().output().size();
            focus();
            pressShortcut();
            ASSERT_TRUE(waitUntil(
                [&] { return app().output().mid(before).contains("Dictation: State waitingForMicrophone"); },
                std::chrono::seconds(60)));
            pressShortcut();
            ASSERT_TRUE(waitUntil([&] { return app().output().mid(before).contains("Dictation: State cancelled"); },
                                  std::chrono::seconds(60)))
                << app().output().mid(before).toStdString();
            waitUntilIdle();
            const qsizetype third = app().output().size();
            pressShortcut();
            ASSERT_TRUE(waitUntil(
                [&] { return app().output().mid(third).contains("Dictation: State waitingForMicrophone"); },
                std::chrono::seconds(60)));
            EXPECT_TRUE(waitUntil(hudShown, std::chrono::seconds(30)));
            ASSERT_TRUE(waitForState("error(soundServerUnavailable)", std::chrono::seconds(60)))
                << app().output().mid(third).toStdString();
            EXPECT_FALSE(app().output().mid(third).contains("Dictation: State cancelled"))
                << app().output().mid(third).toStdString();
            dismissError();
        }
        for (int press = 1; press <= c.presses; ++press) {
            SCOPED_TRACE(press);
            const qsizetype before = app().output().size();
            focus();
            QElapsedTimer sincePressing;
            sincePressing.start();
            pressShortcut();
            ASSERT_TRUE(
                waitUntil([&] { return app().output().mid(before).contains("Dictation: State waitingForMicrophone"); },
                          std::chrono::seconds(60)))
                << app().output().mid(before).toStdString();
            // The HUD is on screen, and it came up before the start's outcome. Another window of
            // the application (the last error's HUD as it goes, a toast) may still be visible: the
            // HUD's own word that it shows is waited for, not only a visible window.
            EXPECT_TRUE(waitUntil(
                [&] { return app().output().mid(before).contains("Showing dictation HUD") && hudShown(); },
                std::chrono::seconds(30)));
            const qint64 shownAfter = sincePressing.elapsed();
            const QByteArray sincePress = app().output().mid(before);
            const qsizetype shown = sincePress.indexOf("Showing dictation HUD");
            const qsizetype waiting = sincePress.indexOf("Dictation: State waitingForMicrophone");
            ASSERT_GE(shown, 0) << sincePress.toStdString();
            const qsizetype error = sincePress.indexOf("Dictation: State error");
            EXPECT_TRUE(error < 0 || (shown < error && waiting < error)) << sincePress.toStdString();
            if (c.hung && press == 1)
                screenshot(QStringLiteral("sound-server-hung-first-press"));
            ASSERT_TRUE(waitForState("error", std::chrono::seconds(60))) << app().output().toStdString();
            ASSERT_TRUE(waitUntil(
                [&] { return app().output().mid(before).contains("Dictation: State error(soundServerUnavailable)"); },
                std::chrono::seconds(60)))
                << app().output().mid(before).toStdString();
            EXPECT_FALSE(app().output().mid(before).contains("Dictation: State listening"));
            std::printf("Sound server %s, press %d: HUD seen after %lld ms, the error after %lld ms\n", c.name, press,
                        static_cast<long long>(shownAfter), static_cast<long long>(sincePressing.elapsed()));
            dismissError();
        }
        EXPECT_TRUE(running());
        if (c.hung) {
            ASSERT_TRUE(m_sound.resume());
        }
        expectCleanExit();
        if (!c.hung) {
            ASSERT_TRUE(m_sound.restart()) << m_sound.failureReason().toStdString();
        }
    }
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
