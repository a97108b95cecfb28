// Live typing of a transcript that the service sends whole each time and sometimes takes back:
// the target must end with exactly the newest text, nothing in it twice, whatever the shape of
// the revision, a take-back waits for the text still on its way, and one that the target no
// longer allows leaves the text and stops the typing.
#include "DictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "dictation/DictationOutput.h"
#include "dictation/LiveTranscriptionFeed.h"
#include "dictation/RevisableTextOutput.h"
#include "settings/Graphemes.h"

#include "support/FakeToastPresenter.h"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;

namespace {

// The target's text field: what outputs put in, less what their take-backs took out.
struct Field
{
    QString text;
    int backspaces = 0; // characters taken back
    int typedCharacters = 0;
    // The user has moved on: a take-back deletes nothing.
    bool movedOn = false;
    // Awaited by each take-back before it deletes, when set.
    std::function<QCoro::Task<>()> beforeTakeBack;

    void type(const QString &piece)
    {
        text += piece;
        typedCharacters += graphemeCount(piece);
    }
    void erase(const QString &tail)
    {
        ASSERT_TRUE(text.endsWith(tail)) << text.toStdString() << " / " << tail.toStdString();
        backspaces += graphemeCount(tail);
        text.chop(tail.size());
    }
};

// Types each piece at once, or, when held, only when the test releases it (a burst not yet
// begun is dropped by a cancel, as by the real output).
class FieldOutput final : public StreamingTextOutput
{
public:
    FieldOutput(Field &field, bool holds)
        : m_field(field)
        , m_holds(holds)
    {
    }

    void start() override { }
    void append(const QString &text) override
    {
        m_handed += text;
        if (m_cancelled)
            return;
        if (m_holds)
            m_pending += text;
        else
            put(text);
    }
    QCoro::Task<> finish() override
    {
        release();
        co_return;
    }
    void cancel() override
    {
        m_cancelled = true;
        m_pending.clear();
    }
    QString totalInsertedText() const override { return m_inserted; }
    QString handedText() const override { return m_handed; }
    QCoro::Task<TakeBack> takeBack(qsizetype keep) override
    {
        if (const auto gate = m_field.beforeTakeBack) {
            QCoro::Task<> opened = gate();
            co_await std::move(opened);
        }
        if (m_field.movedOn)
            co_return TakeBack::leftAlone;
        if (keep < m_inserted.size()) {
            m_field.erase(m_inserted.mid(keep));
            m_inserted.truncate(keep);
        }
        co_return TakeBack::erased;
    }
    void release()
    {
        if (!m_cancelled)
            put(std::exchange(m_pending, {}));
    }

private:
    void put(const QString &text)
    {
        m_inserted += text;
        m_field.type(text);
    }

    Field &m_field;
    bool m_holds;
    bool m_cancelled = false;
    QString m_handed;
    QString m_inserted;
    QString m_pending;
};

struct RevisionRig
{
    ControllerRig rig;
    FakeToastPresenter toasts;
    Field field;
    bool holds = false;
    QList<std::shared_ptr<FieldOutput>> outputs;
    std::unique_ptr<DictationHUDViewModel> viewModel;
    std::shared_ptr<DictationSessionControllerImpl> controller;
    LiveTranscript live;

    explicit RevisionRig(bool holding = false)
        : holds(holding)
    {
        rig.adjustServices = [this](DictationSessionServices &services) {
            services.makeStreamingOutput
                = [this](const RunningApplication &, const std::optional<AccessibilityElement> &) {
                      outputs.append(std::make_shared<FieldOutput>(field, holds));
                      return outputs.last();
                  };
        };
        DictationHUDViewModelDependencies dependencies = rig.controllerDependencies();
        dependencies.toasts = &toasts;
        viewModel = std::make_unique<DictationHUDViewModel>(dependencies);
        viewModel->setTarget(editor);
        controller = DictationSessionControllerImpl::make(*viewModel, rig.services());
        controller->session().streamingOutputManager = rig.services().makeStreamingOutput(editor, std::nullopt);
    }

    void type(const QString &partial)
    {
        LiveTranscriptionFeed::typeRevisedTranscript(*controller, live, partial, true);
    }
    // The end of the dictation: what the expander holds goes in, and the output finishes.
    void finish()
    {
        const QString tail = DictationOutput::flushSnippetStreamExpander(*controller);
        live.output += tail;
        const std::shared_ptr<StreamingTextOutput> output = controller->session().streamingOutputManager;
        if (!tail.isEmpty())
            output->append(tail);
        runTask(output->finish());
    }
};

} // namespace

TEST(LiveTranscriptRevisionTest, TheTargetEndsWithTheNewestTextWhateverTheRevision)
{
    struct Case
    {
        const char *name;
        QStringList partials;
        QString field;
        int backspaces;
        std::optional<QString> before = std::nullopt; // the text before the caret
        bool holds = false; // the output types only at its end
        bool snippets = false;
    };
    const QList<Case> cases = {
        {"growing", {"Hel", "Hello", "Hello world"}, "Hello world", 0},
        {"shorter, then different", {"Hello world", "Hello", "Hello there"}, "Hello there", 6},
        {"a word replaced", {"I scream for", "Ice cream for"}, "Ice cream for", 11},
        {"nothing shared", {"Hi", "Yo there"}, "Yo there", 2},
        {"the same text again", {"Hello", "Hello", "Hello!"}, "Hello!", 0},
        {"emptied", {"Hello", "", "Bye"}, "Bye", 5},
        {"a changed mark takes its letter", {"cafe", QStringLiteral("cafe\u0301s")}, QStringLiteral("cafe\u0301s"), 1},
        {"emoji", {"ok 👍🏽 yes", "ok 👍🏽 no"}, "ok 👍🏽 no", 3},
        {"into the text of an earlier take-back", {"Hello world", "Hello there", "Hi"}, "Hi", 15},
        {"the leading space stays", {"Hello world", "Hello there"}, " Hello there", 5, "Dear Ann"},
        {"the leading space comes again", {"Hi", "Yo"}, " Yo", 3, "Dear Ann"},
        {"still on its way", {"Hello world", "Hello there"}, "Hello there", 0, std::nullopt, true},
        {"snippets expanded",
         {"Send my address now", "Send my address soon"},
         "Send 1 Main Street soon",
         0,
         std::nullopt,
         false,
         true},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RevisionRig rig(testCase.holds);
        rig.controller->session().textBeforeCursor = testCase.before;
        if (testCase.snippets) {
            rig.rig.snippets.setSnippets({snippet(QStringLiteral("my address"), QStringLiteral("1 Main Street"))});
            DictationOutput::setupSnippetExpanders(*rig.controller);
        }
        for (const QString &partial : testCase.partials) {
            rig.type(partial);
            settle();
        }
        rig.finish();
        ASSERT_TRUE(waitUntil([&] { return rig.field.text == testCase.field; })) << rig.field.text.toStdString();
        EXPECT_EQ(rig.field.backspaces, testCase.backspaces);
        // Typed once: what went in is what stays plus what was taken back.
        EXPECT_EQ(rig.field.typedCharacters, graphemeCount(testCase.field) + testCase.backspaces);
        const std::shared_ptr<StreamingTextOutput> output = rig.controller->session().streamingOutputManager;
        EXPECT_EQ(output->totalInsertedText(), testCase.field);
        EXPECT_EQ(output->handedText(), testCase.field);
        EXPECT_EQ(rig.live.output, testCase.field);
    }
}

TEST(LiveTranscriptRevisionTest, TextArrivingDuringATakeBackGoesInAfterIt)
{
    // The take-back waits for the target; the next partials arrive meanwhile.
    RevisionRig rig;
    ManualSleeper activation;
    rig.field.beforeTakeBack = [&] { return activation.sleeper()(std::chrono::milliseconds(0)); };
    rig.type(QStringLiteral("Hello world"));
    rig.type(QStringLiteral("Hello"));
    ASSERT_TRUE(waitUntil([&] { return activation.waitingCount() == 1; }));
    rig.type(QStringLiteral("Hello there"));
    rig.type(QStringLiteral("Hello there, friend"));
    EXPECT_EQ(rig.field.text, QStringLiteral("Hello world")) << "nothing typed before the take-back";
    EXPECT_EQ(rig.controller->session().streamingOutputManager->handedText(), QStringLiteral("Hello there, friend"));
    while (activation.waitingCount() > 0)
        activation.endAll();
    rig.finish();
    ASSERT_TRUE(waitUntil([&] { return rig.field.text == QStringLiteral("Hello there, friend"); }))
        << rig.field.text.toStdString();
    EXPECT_EQ(rig.field.backspaces, 6);
}

TEST(LiveTranscriptRevisionTest, ACancelDuringATakeBackTypesNothingMore)
{
    RevisionRig rig;
    ManualSleeper activation;
    rig.field.beforeTakeBack = [&] { return activation.sleeper()(std::chrono::milliseconds(0)); };
    rig.type(QStringLiteral("Hello world"));
    rig.type(QStringLiteral("Hello there"));
    ASSERT_TRUE(waitUntil([&] { return activation.waitingCount() == 1; }));
    const std::shared_ptr<StreamingTextOutput> output = rig.controller->session().streamingOutputManager;
    rig.controller->cancel();
    activation.endAll();
    runTask(output->waitForPendingInsertion());
    // The deletion under way ends (it touches only what was typed); nothing is typed after it.
    EXPECT_EQ(rig.field.text, QStringLiteral("Hello "));
    EXPECT_EQ(output->totalInsertedText(), rig.field.text) << "what a later take-back would delete";
    EXPECT_EQ(rig.outputs.size(), 1) << "no new output after the cancel";
    EXPECT_TRUE(rig.toasts.shown.isEmpty());
}

TEST(LiveTranscriptRevisionTest, ATakeBackTheFieldNoLongerAllowsLeavesTheTextStopsTypingAndSaysSo)
{
    // "Hello wor" went in, then the user clicked into their own text: the revision deletes
    // nothing there or anywhere, and the rest of the transcript is the dictation's result only.
    RevisionRig rig;
    rig.type(QStringLiteral("Hello wor"));
    settle();
    rig.field.movedOn = true;
    rig.type(QStringLiteral("Hello there"));
    ASSERT_TRUE(waitUntil([&] { return !rig.toasts.shown.isEmpty(); }));
    rig.type(QStringLiteral("Hi there, friend"));
    rig.type(QStringLiteral("Hi there, friends"));
    rig.finish();
    settle();

    EXPECT_EQ(rig.field.text, QStringLiteral("Hello wor"));
    EXPECT_EQ(rig.field.backspaces, 0);
    EXPECT_EQ(rig.outputs.size(), 1) << "nothing typed after the stop";
    const std::shared_ptr<StreamingTextOutput> output = rig.controller->session().streamingOutputManager;
    EXPECT_EQ(output->totalInsertedText(), QStringLiteral("Hello wor"));
    EXPECT_FALSE(output->allTextInserted());
    EXPECT_EQ(output->handedText(), QStringLiteral("Hi there, friends"));
    EXPECT_EQ(rig.live.output, QStringLiteral("Hi there, friends"));
    ASSERT_EQ(rig.toasts.shown.size(), 1);
    EXPECT_EQ(rig.toasts.shown.first().message, QStringLiteral("Typing stopped: text is in History"));
}

TEST(LiveTranscriptRevisionTest, CommonPrefixCountsWholeCharacters)
{
    EXPECT_EQ(LiveTranscriptionFeed::commonPrefixLength(QStringLiteral("Hello"), QStringLiteral("Help")), 3);
    EXPECT_EQ(LiveTranscriptionFeed::commonPrefixLength(QString(), QStringLiteral("Hi")), 0);
    EXPECT_EQ(LiveTranscriptionFeed::commonPrefixLength(QStringLiteral("e\u0301"), QStringLiteral("e")), 0);
    EXPECT_EQ(LiveTranscriptionFeed::commonPrefixLength(QStringLiteral("👍🏽a"), QStringLiteral("👍🏽b")), 1);
    EXPECT_EQ(LiveTranscriptionFeed::commonPrefixLength(QStringLiteral("👍🏽"), QStringLiteral("👍🏿")), 0);
}
