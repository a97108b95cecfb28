// The separate path with the system recognizer: the transcript typed whole when the recording
// ends, a rewrite answer streamed from the service into the client, or pasted whole with the
// clipboard's earlier text put back; a dictation started from the tray menu.
#include "E2ESupport.h"

#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "support/TaskRunner.h"
#include "support/WordErrorRate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <ostream>

namespace quill::test {
namespace {

// Short phrases of common words, a dictation each.
const QStringList spokenSentences {
    QStringLiteral("the weather is nice today"),
    QStringLiteral("please call me tomorrow morning"),
    QStringLiteral("I would like a cup of coffee"),
    QStringLiteral("we need to buy some milk and bread"),
};

class SeparatePathTest : public E2ETest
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

    // Dictates and returns what the client holds once a dictation has been written.
    QString dictateAndRead(const QList<float> &samples)
    {
        m_receiver.clear();
        if (!dictate(samples))
            return {};
        waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, std::chrono::seconds(60));
        waitForSettledText(m_receiver.text(), std::chrono::seconds(5));
        return m_receiver.text();
    }

    // Nothing but the start-up requests, and the rewrite queries when there are any: the speech
    // itself never leaves the machine.
    void expectOnlyStartUpRequestsAnd(const QByteArray &path = {})
    {
        for (const RecordedRequest &request : m_web.requests())
            EXPECT_TRUE(request.path() == "/user" || request.path().startsWith("/personas")
                        || (!path.isEmpty() && request.path() == path))
                << request.target.toStdString();
    }
};

TEST_F(SeparatePathTest, SystemRecognizerTranscribesTheSpeech)
{
    startSignedIn({});

    WordErrorRate rate;
    QStringList typed;
    for (const QString &sentence : spokenSentences) {
        typed.append(dictateAndRead(speech(sentence)).trimmed());
        rate.add(sentence, typed.last());
        std::printf("Application, system recognizer: \"%s\" heard as \"%s\"\n", qPrintable(sentence),
                    qPrintable(typed.last()));
    }
    std::printf("Application, system recognizer: word error rate %s\n", qPrintable(rate.text()));
    RecordProperty("word_error_rate", qPrintable(rate.text()));
    EXPECT_LT(rate.rate(), 0.5) << app().output().toStdString();
    // Each dictation once in the history, newest first.
    waitUntilIdle();
    const QList<HistoryItem> items = history();
    ASSERT_EQ(items.size(), spokenSentences.size()) << textOf(items).toStdString();
    for (qsizetype i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].text.trimmed(), typed[typed.size() - 1 - i]);
        EXPECT_EQ(items[i].sourceAppBundleId, receiverId);
        EXPECT_EQ(items[i].rewriteMode, QStringLiteral("transcription_only"));
    }
    expectOnlyStartUpRequestsAnd();
    expectCleanExit();
}

TEST_F(SeparatePathTest, TheFirstDictationAfterAStartHearsAsWellAsTheLaterOnes)
{
    startSignedIn({});

    // The same recording each time: only the recognizer's state can tell the first from the others.
    // The microphone is a quiet one, as many are, far from what the model was trained on.
    const QString said = spokenSentences.join(QStringLiteral(". "));
    QList<float> samples = speech(said);
    for (float &sample : samples)
        sample *= 0.02f;
    WordErrorRate first;
    WordErrorRate later;
    for (int dictation = 0; dictation < 3; ++dictation) {
        const QString typed = dictateAndRead(samples);
        std::printf("Application, system recognizer, dictation %d after the start: \"%s\"\n", dictation + 1,
                    qPrintable(typed.trimmed()));
        (dictation == 0 ? first : later).add(said, typed);
    }
    std::printf("Application, system recognizer: first dictation after the start %s, later ones %s\n",
                qPrintable(first.text()), qPrintable(later.text()));
    RecordProperty("first_dictation_word_error_rate", qPrintable(first.text()));
    RecordProperty("later_dictations_word_error_rate", qPrintable(later.text()));
    EXPECT_LE(first.rate(), later.rate() + 0.05) << app().output().toStdString();
    EXPECT_LT(later.rate(), 0.5);
}

// The tray menu's "Start Dictation" names no application: the text goes into the one that has
// the focus again once the menu closed, through the chosen rewrite mode, and the history names it.
TEST_F(SeparatePathTest, TheTrayMenusStartDictationWritesIntoTheWindowInFront)
{
    const QString answer = QStringLiteral("Please call me tomorrow morning.");
    m_web.setHandler("POST", FakeRoutes::query, [](const RecordedRequest &) {
        return FakeResponse::eventStream(eventStreamBody(
            {R"({"done":false,"content":"Please call me "})", R"({"done":true,"content":"tomorrow morning."})"}));
    });
    RoadSettings settings;
    settings.rewriteMode = DictationRewriteMode::polish;
    startSignedIn(settings);
    ASSERT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << app().output().toStdString();
    m_receiver.clear();
    focus();

    const auto visibleWindows = [] {
        return runX11Tool(QStringLiteral("xdotool"),
                          {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                           QStringLiteral("Parlex")})
            .split('\n');
    };
    const QByteArrayList before = visibleWindows();
    runX11Tool(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromUtf8(trayIconWindow()),
                QStringLiteral("11"), QStringLiteral("11"), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QByteArray &window : visibleWindows())
                if (!window.isEmpty() && !before.contains(window))
                    return true;
            return false;
        },
        std::chrono::seconds(10)))
        << "the menu never opened\n"
        << app().output().toStdString();
    // "Start Dictation" is the signed-in menu's first item.
    constexpr unsigned long keysymDown = 0xff54;
    constexpr unsigned long keysymReturn = 0xff0d;
    m_keys.tap({}, keysymDown);
    m_keys.tap({}, keysymReturn);
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10)))
        << "the microphone was never opened\n"
        << app().output().toStdString();
    EXPECT_TRUE(m_receiver.waitForFocus()) << "the closing menu handed the focus back";
    m_sound.feed(speech(spokenSentences[1]));
    waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
    pressShortcut();

    EXPECT_TRUE(waitForSettledText(answer)) << m_receiver.text().toStdString() << app().output().toStdString();
    waitUntilIdle();
    const QList<RecordedRequest> queries = m_web.requestsTo(FakeRoutes::query);
    ASSERT_EQ(queries.size(), 1) << app().output().toStdString();
    const QJsonObject body = QJsonDocument::fromJson(queries[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("rewriteMode")).toString(), QStringLiteral("polish"));
    EXPECT_EQ(body.value(QStringLiteral("desktopContext")).toObject().value(QStringLiteral("app")).toString(),
              receiverName);
    const QList<HistoryItem> items = history();
    ASSERT_EQ(items.size(), 1) << textOf(items).toStdString();
    EXPECT_EQ(items[0].text, answer);
    EXPECT_EQ(items[0].sourceAppBundleId, receiverId);
    EXPECT_EQ(items[0].sourceAppName, receiverName);
    EXPECT_EQ(items[0].rewriteMode, QStringLiteral("polish"));
    expectCleanExit();
}

// A rewrite mode: the recognizer's transcript goes to the rewrite query, whose answer reaches
// the client, streamed or pasted whole.
struct RewriteCase
{
    const char *name;
    bool streamingInsertion;
};

void PrintTo(const RewriteCase &road, std::ostream *out) { *out << road.name; }

class SeparatePathRewriteTest : public SeparatePathTest, public ::testing::WithParamInterface<RewriteCase>
{
};

TEST_P(SeparatePathRewriteTest, TheRewrittenAnswerReachesTheClientOnce)
{
    const QString answer = QStringLiteral("Please call me tomorrow morning, Sam.");
    // In pieces, a pause between them: a streamed answer is typed as it comes.
    const QList<QByteArray> pieces {
        R"({"done":false,"content":"Please call me "})",
        R"({"done":false,"content":"tomorrow morning, "})",
        R"({"done":true,"content":"Sam."})",
    };
    m_web.setHandler("POST", FakeRoutes::query, [pieces](const RecordedRequest &) {
        const QByteArray body = eventStreamBody(pieces);
        return FakeResponse::eventStream(body, {body.indexOf("data:", 1), body.lastIndexOf("data:")},
                                         std::chrono::milliseconds(300));
    });
    RoadSettings settings;
    settings.rewriteMode = DictationRewriteMode::cleanup;
    settings.streamingInsertion = GetParam().streamingInsertion;
    storeServiceKey();
    presetSettings(settings);
    // What the user had copied before: a whole paste borrows the clipboard and gives it back.
    const QByteArray earlier = "copied before the dictation";
    ASSERT_TRUE(m_receiver.copy({{QStringLiteral("text/plain"), earlier}}));
    startApplication();

    m_receiver.clear();
    ASSERT_TRUE(dictate(speech(spokenSentences[1])));
    EXPECT_TRUE(waitForSettledText(answer)) << m_receiver.text().toStdString() << app().output().toStdString();
    waitUntilIdle();

    const QList<RecordedRequest> queries = m_web.requestsTo(FakeRoutes::query);
    ASSERT_EQ(queries.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(queries[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("rewriteMode")).toString(), QStringLiteral("cleanup"));
    EXPECT_EQ(body.value(QStringLiteral("inputMode")).toString(), QStringLiteral("dictation"));
    EXPECT_TRUE(body.value(QStringLiteral("transcribedFromSpeech")).toBool());
    EXPECT_TRUE(body.value(QStringLiteral("streaming")).toBool());
    EXPECT_EQ(body.value(QStringLiteral("personaId")).toString(), QStringLiteral("p1"));
    WordErrorRate heard;
    heard.add(spokenSentences[1], body.value(QStringLiteral("prompt")).toString());
    std::printf("Rewrite road: the recognizer heard \"%s\" (%s)\n",
                qPrintable(body.value(QStringLiteral("prompt")).toString()), qPrintable(heard.text()));
    EXPECT_LT(heard.rate(), 0.5);
    const QJsonObject context = body.value(QStringLiteral("desktopContext")).toObject();
    EXPECT_EQ(context.value(QStringLiteral("app")).toString(), receiverName) << queries[0].body.toStdString();
    EXPECT_EQ(context.value(QStringLiteral("clipboard")).toString(), QString::fromUtf8(earlier));

    const QList<HistoryItem> items = history();
    ASSERT_EQ(items.size(), 1) << textOf(items).toStdString();
    EXPECT_EQ(items[0].text, answer);
    EXPECT_EQ(items[0].rewriteMode, QStringLiteral("cleanup"));
    EXPECT_EQ(items[0].personaName, QStringLiteral("Everyday Me"));
    EXPECT_TRUE(waitUntil([&] { return m_receiver.clipboard().value(QStringLiteral("text/plain")) == earlier; },
                          std::chrono::seconds(10)))
        << "the clipboard holds " << m_receiver.clipboard().value(QStringLiteral("text/plain")).toStdString();
    expectOnlyStartUpRequestsAnd(FakeRoutes::query);
    expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Answer, SeparatePathRewriteTest,
                         ::testing::Values(RewriteCase {"streamedIntoTheClient", true},
                                           RewriteCase {"pastedWhole", false}),
                         [](const ::testing::TestParamInfo<RewriteCase> &road) { return road.param.name; });

} // namespace
} // namespace quill::test
