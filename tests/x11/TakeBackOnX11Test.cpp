// Taking back live-typed text from real GTK 3 and Qt fields, through the accessibility bus and
// the context helper as the application has them: text that went in through the bus goes as its
// range, pasted text with BackSpaces checked in the field (Qt deletes a code point per press,
// GTK a whole emoji or flag but one code point of a Devanagari character), and nothing is
// deleted once the user has moved on.
#include "AccessibilityBus.h"
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"

namespace quill::test {
namespace {

enum class Route { accessibility, keys };

const char *nameOf(Route route) { return route == Route::accessibility ? "accessibility" : "keys"; }

// The bus as an element that takes no text through it: every burst is pasted.
class PastingAccessibility final : public AccessibilityClient
{
public:
    explicit PastingAccessibility(AccessibilityClient &bus)
        : m_bus(bus)
    {
    }
    QCoro::Task<Replacement> replaceSelection(AccessibilityElement, QString, bool) override
    {
        co_return Replacement {};
    }
    QCoro::Task<Deletion> deleteText(AccessibilityElement, int, QString) override { co_return Deletion::refused; }
    QCoro::Task<std::optional<int>> characterCount(AccessibilityElement element) override
    {
        return m_bus.characterCount(element);
    }
    QCoro::Task<std::optional<FieldSnapshot>> focusedField(RunningApplication app, FieldQuery query) override
    {
        return m_bus.focusedField(app, query);
    }

private:
    AccessibilityClient &m_bus;
};

class TakeBackOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        if (!bus.start(true))
            GTEST_SKIP() << "no accessibility bus: " << bus.failureReason().toStdString();
        helper = std::make_unique<ContextHelperProcess>(QStringLiteral(QUILL_CONTEXT_HELPER));
        helper->start();
        accessibility = std::make_unique<AtSpiAccessibilityClient>(*helper);
        pasting = std::make_unique<PastingAccessibility>(*accessibility);
    }

    void TearDown() override
    {
        // A cancelled stream hands its clipboard back later, on its own: that ends before the test.
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, std::chrono::seconds(30)));
    }

    // Starts the field with the focus; its application, and the focused element once the bus has it.
    std::optional<AccessibilityElement> open(TextField &field, Toolkit toolkit, const QString &text)
    {
        // The caret at the end, in the toolkit's own unit.
        const int caret = int(toolkit == Toolkit::gtk ? text.toUcs4().size() : text.size());
        EXPECT_TRUE(field.start(toolkit, FieldSetup::caretAt(text, caret))) << nameOf(toolkit);
        focus(field);
        app = workspace.describe(field.window());
        return focusedElement(std::nullopt);
    }

    // The focused element of the application, once it is not `other` (a new application takes a
    // moment to register; a focus change to arrive).
    std::optional<AccessibilityElement> focusedElement(const std::optional<AccessibilityElement> &other)
    {
        std::optional<AccessibilityElement> element;
        waitUntil(
            [&] {
                const auto field = runTask(accessibility->focusedField(app, {}));
                element = field ? field->element : std::nullopt;
                return element && element != other;
            },
            std::chrono::seconds(15));
        return element;
    }

    // Types the text after what the field holds, the route's way; the stream is cancelled once
    // all of it is in, as a take-back finds it.
    std::shared_ptr<StreamingTextOutputManager> type(Route route, const AccessibilityElement &element,
                                                     const QString &text)
    {
        AccessibilityClient &client
            = route == Route::accessibility ? static_cast<AccessibilityClient &>(*accessibility) : *pasting;
        auto stream = std::make_shared<StreamingTextOutputManager>(app, element, manager, client, workspace);
        stream->start();
        stream->append(text);
        EXPECT_TRUE(waitUntil([&] { return stream->totalInsertedText() == text || !stream->allTextInserted(); }));
        // A loaded machine can time the bus's insert out: the stream then pastes from the next
        // burst on and where that one went is unknown (timedOutOnTheBus() tells the caller).
        if (route == Route::keys) {
            EXPECT_FALSE(stream->usesAccessibilityInsert());
        }
        stream->cancel();
        runTask(stream->waitForPendingInsertion());
        return stream;
    }

    static bool timedOutOnTheBus(Route route, const StreamingTextOutputManager &stream)
    {
        return route == Route::accessibility && !stream.usesAccessibilityInsert();
    }

    AccessibilityBus bus;
    std::unique_ptr<ContextHelperProcess> helper;
    std::unique_ptr<AtSpiAccessibilityClient> accessibility;
    std::unique_ptr<PastingAccessibility> pasting;
    RunningApplication app;
};

const QString userText = QStringLiteral("Dear team, ");

TEST_F(TakeBackOnX11Test, EachRouteDeletesWhatTheFieldHoldsOfEmojiFlagsAndDevanagari)
{
    struct Case
    {
        QString typed;
        QString kept;
    };
    const QList<Case> cases = {
        {QString::fromUtf8("Great job 👍🏽"), QStringLiteral("Great job ")},
        {QString::fromUtf8("Flying to 🇩🇪"), QStringLiteral("Flying to ")},
        {QString::fromUtf8("नमस्ते"), QString()},
        {QString::fromUtf8("ok नमस्ते 🇩🇪 👍🏽"), QString::fromUtf8("ok नमस")},
    };
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const std::optional<AccessibilityElement> element = open(field, toolkit, userText);
        ASSERT_TRUE(element.has_value());
        for (const Route route : {Route::accessibility, Route::keys}) {
            SCOPED_TRACE(nameOf(route));
            for (const Case &c : cases) {
                SCOPED_TRACE(c.typed.toStdString());
                const auto stream = type(route, *element, c.typed);
                if (timedOutOnTheBus(route, *stream))
                    GTEST_SKIP() << "the accessibility bus timed the insert out on this loaded machine";
                ASSERT_TRUE(field.waitForText(userText + c.typed)) << qPrintable(field.text());
                EXPECT_EQ(runTask(stream->takeBack(c.kept.size())), StreamingTextOutput::TakeBack::erased);
                EXPECT_TRUE(field.waitForText(userText + c.kept)) << qPrintable(field.text());
                EXPECT_EQ(stream->totalInsertedText(), c.kept);
                // The rest too: the field is as the user left it.
                EXPECT_EQ(runTask(stream->takeBack(0)), StreamingTextOutput::TakeBack::erased);
                ASSERT_TRUE(field.waitForText(userText)) << qPrintable(field.text());
            }
        }
    }
}

TEST_F(TakeBackOnX11Test, OnceTheUserIsInAnotherFieldOnlyTheRangeThroughTheBusIsDeleted)
{
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        for (const Route route : {Route::accessibility, Route::keys}) {
            SCOPED_TRACE(std::string(nameOf(toolkit)) + ", " + nameOf(route));
            TextField field;
            const std::optional<AccessibilityElement> element = open(field, toolkit, userText);
            ASSERT_TRUE(element.has_value());
            const auto stream = type(route, *element, QStringLiteral("Hello wor"));
            if (timedOutOnTheBus(route, *stream))
                GTEST_SKIP() << "the accessibility bus timed the insert out on this loaded machine";
            ASSERT_TRUE(field.waitForText(userText + QStringLiteral("Hello wor"))) << qPrintable(field.text());
            // The user goes on in the second field.
            field.send("next");
            ASSERT_TRUE(focusedElement(element).has_value()) << "the focus moves to the second field";
            const QString own = QStringLiteral("see you on friday");
            ASSERT_TRUE(runTask(manager.insertText(own, app)));
            const auto usersField = [&] {
                const auto now = runTask(accessibility->focusedField(app, {false, 100}));
                return now && now->element != element ? now->textBeforeCaret.value_or(QString()) : QString();
            };
            ASSERT_TRUE(waitUntil([&] { return usersField() == own; }));

            const auto result = runTask(stream->takeBack(6));
            if (route == Route::accessibility) {
                EXPECT_EQ(result, StreamingTextOutput::TakeBack::erased);
                EXPECT_TRUE(field.waitForText(userText + QStringLiteral("Hello "))) << qPrintable(field.text());
                EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello "));
            } else {
                // BackSpaces would go to the field the user is in: nothing is pressed.
                EXPECT_EQ(result, StreamingTextOutput::TakeBack::leftAlone);
                EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello wor"));
                field.drain();
                EXPECT_EQ(field.text(), userText + QStringLiteral("Hello wor"));
            }
            EXPECT_EQ(usersField(), own) << "the user's field is left alone";
        }
    }
}

// Typed into an empty field: the take-back's last BackSpace leaves the caret at the field's start,
// and the field empty as the user had it.
TEST_F(TakeBackOnX11Test, TheLastBackSpaceEmptiesAFieldThatWasEmpty)
{
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const std::optional<AccessibilityElement> element = open(field, toolkit, QString());
        ASSERT_TRUE(element.has_value());
        const QString typed = QStringLiteral("Please send");
        const auto stream = type(Route::keys, *element, typed);
        ASSERT_TRUE(field.waitForText(typed)) << qPrintable(field.text());
        EXPECT_EQ(runTask(stream->takeBack(0)), StreamingTextOutput::TakeBack::erased);
        EXPECT_TRUE(field.waitForText(QString())) << qPrintable(field.text());
        EXPECT_TRUE(stream->totalInsertedText().isEmpty()) << qPrintable(stream->totalInsertedText());
    }
}

} // namespace
} // namespace quill::test
