// The user dictates into a GTK 3 or Qt field, then goes on in another window (mail, chat) while
// the text still streams in through the accessibility bus and the context helper: the window the
// user is in keeps the focus and gets nothing of the stream, however the user types on, and the
// editor gets no more text. A field that really refuses the bus is still pasted into.
#include "AccessibilityBus.h"
#include "SyntheticKeyboard.h"
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"

#include <QThread>

#include <X11/keysym.h>

namespace quill::test {
namespace {

// A field that counts the times its window took the focus.
class WatchedField final : public TextField
{
public:
    int focusIns = 0;

protected:
    void onLine(const QByteArray &line) override
    {
        TextField::onLine(line);
        if (line == "focus-in")
            ++focusIns;
    }
};

// The bus as a field that takes no text through it, as some applications' fields do.
class RefusingAccessibility final : public AccessibilityClient
{
public:
    explicit RefusingAccessibility(AccessibilityClient &bus)
        : m_bus(bus)
    {
    }
    QCoro::Task<Replacement> replaceSelection(AccessibilityElement, QString, bool) override
    {
        co_return Replacement {};
    }
    QCoro::Task<Deletion> deleteText(AccessibilityElement element, int start, QString text) override
    {
        return m_bus.deleteText(element, start, text);
    }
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

const QString notes = QStringLiteral("Notes: ");

class StreamWindowSwitchOnX11Test : public X11DesktopTest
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
        ASSERT_TRUE(keyboard.isOpen());
    }

    void TearDown() override
    {
        // A cancelled stream hands its clipboard back later, on its own: that ends before the test.
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, std::chrono::seconds(30)));
    }

    // The mail window, then the editor in front of it with the caret after its text; the
    // editor's focused element once the bus has it.
    std::optional<AccessibilityElement> openBoth(Toolkit toolkit)
    {
        editorField = std::make_unique<WatchedField>();
        mailField = std::make_unique<WatchedField>();
        WatchedField &mail = *mailField;
        WatchedField &editor = *editorField;
        EXPECT_TRUE(mail.start(toolkit, FieldSetup::caretAt(QString(), 0)));
        const int caret = int(toolkit == Toolkit::gtk ? notes.toUcs4().size() : notes.size());
        EXPECT_TRUE(editor.start(toolkit, FieldSetup::caretAt(notes, caret)));
        focus(editor);
        editorApp = workspace.describe(editor.window());
        std::optional<AccessibilityElement> element;
        waitUntil(
            [&] {
                const auto field = runTask(accessibility->focusedField(editorApp, {}));
                element = field ? field->element : std::nullopt;
                return element.has_value();
            },
            std::chrono::seconds(15));
        return element;
    }

    // Both windows, and a stream into the editor that put `first` in through the bus; null when
    // that failed (the test failed) or the bus timed the insert out (the test is skipped).
    std::shared_ptr<StreamingTextOutputManager> streamThroughTheBus(Toolkit toolkit, const QString &first)
    {
        const std::optional<AccessibilityElement> element = openBoth(toolkit);
        if (!element) {
            ADD_FAILURE() << "the bus never named the editor's field";
            return nullptr;
        }
        auto stream
            = std::make_shared<StreamingTextOutputManager>(editorApp, element, manager, *accessibility, workspace);
        stream->start();
        stream->append(first);
        if (!editorField->waitForText(notes + first)) {
            ADD_FAILURE() << "the editor holds " << qPrintable(editorField->text());
            return nullptr;
        }
        if (!stream->usesAccessibilityInsert()) {
            [] { GTEST_SKIP() << "the accessibility bus timed the insert out on this loaded machine"; }();
            return nullptr;
        }
        return stream;
    }

    // The user brings the mail window to the front; from then on the editor is behind.
    void switchToMail()
    {
        WatchedField &mail = *mailField;
        WatchedField &editor = *editorField;
        focus(mail);
        ASSERT_TRUE(waitUntil([&] { return !editor.hasFocus(); })) << "the editor never lost the focus";
        editor.focusIns = 0;
        // The bus says so too: the editor no longer offers a focused field.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto field = runTask(accessibility->focusedField(editorApp, {}));
                return !field || !field->element;
            },
            std::chrono::seconds(15)))
            << "the bus still takes the editor for the window in front";
    }

    // A key of the user's hand, into whatever has the focus.
    void press(unsigned long keysym)
    {
        keyboard.tap({}, keysym);
        QThread::msleep(30);
    }

    AccessibilityBus bus;
    std::unique_ptr<ContextHelperProcess> helper;
    std::unique_ptr<AtSpiAccessibilityClient> accessibility;
    SyntheticKeyboard keyboard;
    // Made anew for each toolkit.
    std::unique_ptr<WatchedField> editorField;
    std::unique_ptr<WatchedField> mailField;
    RunningApplication editorApp;
};

TEST_F(StreamWindowSwitchOnX11Test, TheWindowTheUserWentOnInKeepsTheFocusAndGetsNothingOfTheStream)
{
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        const std::shared_ptr<StreamingTextOutputManager> stream
            = streamThroughTheBus(toolkit, QStringLiteral("Hello "));
        if (!stream)
            return;
        WatchedField &editor = *editorField;
        WatchedField &mail = *mailField;

        switchToMail();
        // The answer streams on while the user writes the mail, Enter included.
        stream->append(QStringLiteral("world"));
        press(XK_h);
        stream->append(QStringLiteral(", and more"));
        press(XK_i);
        press(XK_Return);
        press(XK_y);
        press(XK_o);
        ASSERT_TRUE(waitUntil([&] { return !stream->allTextInserted(); })) << "the stream never stopped";
        runTask(stream->finish());

        EXPECT_TRUE(stream->targetLeft());
        EXPECT_TRUE(mail.waitForText(QStringLiteral("hiyo"))) << qPrintable(mail.text());
        EXPECT_TRUE(mail.hasFocus());
        EXPECT_EQ(editor.focusIns, 0) << "the editor was brought back to the front";
        EXPECT_FALSE(editor.hasFocus());
        EXPECT_FALSE(workspace.isActive(editorApp));
        editor.drain();
        EXPECT_EQ(editor.text(), notes + QStringLiteral("Hello "));
        EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello "));
        EXPECT_EQ(stream->handedText(), QStringLiteral("Hello world, and more"));
    }
}

TEST_F(StreamWindowSwitchOnX11Test, AFieldThatRefusesTheBusIsStillPastedInto)
{
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        const std::optional<AccessibilityElement> element = openBoth(toolkit);
        ASSERT_TRUE(element.has_value());
        WatchedField &editor = *editorField;
        WatchedField &mail = *mailField;
        editor.focusIns = 0;
        RefusingAccessibility refusing(*accessibility);
        auto stream = std::make_shared<StreamingTextOutputManager>(editorApp, element, manager, refusing, workspace);
        stream->start();
        stream->append(QStringLiteral("Hello"));
        ASSERT_TRUE(editor.waitForText(notes + QStringLiteral("Hello"))) << qPrintable(editor.text());
        stream->append(QStringLiteral(" world"));
        runTask(stream->finish());
        EXPECT_TRUE(editor.waitForText(notes + QStringLiteral("Hello world"))) << qPrintable(editor.text());
        EXPECT_FALSE(stream->usesAccessibilityInsert());
        EXPECT_FALSE(stream->targetLeft());
        EXPECT_TRUE(stream->allTextInserted());
        mail.drain();
        EXPECT_EQ(mail.text(), QString());
    }
}

TEST_F(StreamWindowSwitchOnX11Test, ATakeBackAfterTheUserLeftDeletesInTheEditorAndLeavesTheFocusAlone)
{
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        const std::shared_ptr<StreamingTextOutputManager> stream
            = streamThroughTheBus(toolkit, QStringLiteral("Hello wor"));
        if (!stream)
            return;
        WatchedField &editor = *editorField;
        WatchedField &mail = *mailField;
        stream->cancel();
        runTask(stream->waitForPendingInsertion());

        switchToMail();
        press(XK_o);
        EXPECT_EQ(runTask(stream->takeBack(6)), StreamingTextOutput::TakeBack::erased);
        EXPECT_TRUE(editor.waitForText(notes + QStringLiteral("Hello "))) << qPrintable(editor.text());
        press(XK_k);
        EXPECT_TRUE(mail.waitForText(QStringLiteral("ok"))) << qPrintable(mail.text());
        EXPECT_TRUE(mail.hasFocus());
        EXPECT_EQ(editor.focusIns, 0);
        editor.drain();
        EXPECT_EQ(editor.text(), notes + QStringLiteral("Hello "));
    }
}

} // namespace
} // namespace quill::test
