// The context queries over fakes: the steps from a field to the text before its caret, the race
// with a slow read, what is refused (passwords, ourselves, no trust) and the clipboard's text.
#include "desktop/ContextCollector.h"

#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

using Field = AccessibilityClient::FieldSnapshot;
using AXResult = ContextCollector::AXResult;

const AccessibilityElement element {QStringLiteral(":1.42"), QStringLiteral("/org/a11y/atspi/accessible/7")};
// Above the largest pid_max Linux allows (PID_MAX_LIMIT, 2^22): no process, this test's own
// included, can have it, in any PID namespace.
constexpr qint64 noSuchProcess = (qint64(1) << 22) + 1;
const RunningApplication editor {7, noSuchProcess, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};

Field textField(int caret, std::optional<QString> before, std::optional<QString> value = std::nullopt)
{
    Field field;
    field.element = element;
    field.role = QStringLiteral("text");
    field.caret = caret;
    field.textBeforeCaret = std::move(before);
    field.value = std::move(value);
    return field;
}

// An AXResult holds either text or a reason string, never both.
AXResult text(const QString &t) { return {t, std::nullopt}; }
AXResult error(const char *reason) { return {std::nullopt, QString::fromUtf8(reason)}; }

TEST(ContextCollectorCaret, StepsInOrder)
{
    // The emoji is a surrogate pair, and mid(1) is a lone low surrogate.
    const QString emoji = QString::fromUtf8("😀"); // two UTF-16 units
    Field noCaret = textField(0, std::nullopt);
    noCaret.caret.reset();
    noCaret.role = QStringLiteral("entry");
    Field noRole = noCaret;
    noRole.role.clear();
    Field password = textField(5, QStringLiteral("hunter"));
    password.role = Field::passwordRole;
    // A field with no element at all gives the same reason as no answer.
    Field noElement;
    struct Case
    {
        const char *name;
        std::optional<Field> field;
        int maxChars;
        AXResult expected;
    };
    // Worked cases: caret 6 over "abcdef" with limit 5 keeps the last 5, "bcdef". "a😀bcd" is 6
    // units, and limit 4 keeps the low surrogate plus "bcd", so the half pair goes and "bcd" is
    // left; limit 5 keeps the pair whole. The value fallback takes up to the caret, so caret 3
    // over "abcdef" gives "abc", and caret 250 over 300 "v"s with limit 100 gives 100 of them.
    const QList<Case> cases {
        {"no answer at all", std::nullopt, 100, error("no_focused_element(0)")},
        {"no focused element", noElement, 100, error("no_focused_element(0)")},
        {"a password field, before anything else", password, 100, error("secure_text_field")},
        {"no caret", noCaret, 100, error("no_selection_range(0) role=entry")},
        {"no caret nor role", noRole, 100, error("no_selection_range(0) role=unknown")},
        {"a caret the application got wrong", textField(-1, QStringLiteral("x")), 100, error("invalid_range_value")},
        {"caret at the start with text after it", textField(0, QString(), QStringLiteral("after")), 100,
         error("cursor_at_start")},
        {"the range read", textField(5, QStringLiteral("Hello")), 100, text(QStringLiteral("Hello"))},
        {"an empty range read ends it, even with a value", textField(5, QString(), QStringLiteral("Hello")), 100,
         error("empty_text_parameterized")},
        {"one unit more is asked: the extra one goes", textField(6, QStringLiteral("abcdef")), 5,
         text(QStringLiteral("bcdef"))},
        {"a leading half pair goes", textField(5, emoji.mid(1) + QStringLiteral("abcd")), 4,
         text(QStringLiteral("abcd"))},
        {"a pair cut by the limit goes whole", textField(6, QStringLiteral("a") + emoji + QStringLiteral("bcd")), 4,
         text(QStringLiteral("bcd"))},
        {"a pair within the limit stays", textField(6, QStringLiteral("a") + emoji + QStringLiteral("bcd")), 5,
         text(emoji + QStringLiteral("bcd"))},
        {"the value when the range read failed", textField(3, std::nullopt, QStringLiteral("abcdef")), 100,
         text(QStringLiteral("abc"))},
        {"the value, cut to the limit", textField(250, std::nullopt, QString(300, QLatin1Char('v'))), 100,
         text(QString(100, QLatin1Char('v')))},
        {"no value either", textField(3, std::nullopt), 100, error("no_value_attribute(0)")},
        {"a caret past the value's end is clamped", textField(9, std::nullopt, QStringLiteral("abc")), 100,
         text(QStringLiteral("abc"))},
        {"clamped offsets that meet", textField(9, std::nullopt, QString()), 100, error("invalid_offsets")},
        {"a value of half a pair", textField(1, std::nullopt, emoji.mid(1)), 100, error("empty_text_fallback")},
    };
    // Clamping: caret 9 over "abc" is clamped to 3 and gives "abc"; over an empty value both
    // offsets are 0, which gives invalid_offsets. A value that is only a lone surrogate is emptied
    // and gives empty_text_fallback.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // textBeforeCaret is static and works on the snapshot alone, so no fakes are needed here.
        EXPECT_EQ(ContextCollector::textBeforeCaret(c.field, c.maxChars), c.expected);
    }
}

// Holds the fakes the collector is built over, with a 10 s default timeout that a test may change
// before calling collector().
struct CollectorRig
{
    FakeAccessibilityClient accessibility;
    FakeWorkspace workspace;
    FakePermissions permissions;
    FakePasteboard pasteboard;
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    std::chrono::milliseconds timeout = 10s;

    std::unique_ptr<ContextCollector> collector()
    {
        return std::make_unique<ContextCollector>(ContextCollector::Dependencies {
            &accessibility, &workspace, &permissions, &pasteboard, &capture, &recognizer, timeout});
    }
};

TEST(ContextCollectorCaret, AsksOneUnitMoreAndReturnsTheText)
{
    CollectorRig rig;
    rig.accessibility.field = textField(5, QStringLiteral("Hello"));
    auto collector = rig.collector();
    EXPECT_EQ(runTask(collector->getTextBeforeCursor(editor, 100)), QStringLiteral("Hello"));
    ASSERT_EQ(rig.accessibility.fieldQueries.size(), 1);
    EXPECT_EQ(rig.accessibility.fieldQueries.first().first, editor);
    // For a limit of 100 it asks 101 units, one more than the limit, and does not ask for the
    // selected text.
    EXPECT_EQ(rig.accessibility.fieldQueries.first().second.unitsBeforeCaret, 101);
    EXPECT_FALSE(rig.accessibility.fieldQueries.first().second.selectedText);
}

TEST(ContextCollectorCaret, ASlowReadIsAbsentButAwaitedToItsEnd)
{
    CollectorRig rig;
    // With a 100 ms timeout, the 400 ms read gives no text, but fieldAnswers still rises by one,
    // which shows the call waited for the read to end.
    rig.timeout = 100ms;
    rig.accessibility.field = textField(5, QStringLiteral("Hello"));
    auto collector = rig.collector();
    struct Case
    {
        std::chrono::milliseconds latency;
        bool answered;
    };
    for (const Case &c : {Case {0ms, true}, Case {400ms, false}}) {
        rig.accessibility.fieldLatency = c.latency;
        const int before = rig.accessibility.fieldAnswers;
        const std::optional<QString> result = runTask(collector->getTextBeforeCursor(editor, 100));
        EXPECT_EQ(result.has_value(), c.answered) << c.latency.count();
        // Never abandoned: the call returns only once the read has ended.
        EXPECT_EQ(rig.accessibility.fieldAnswers, before + 1);
    }
}

TEST(ContextCollectorQueries, RefusedWithoutTrustForOurselvesAndForPasswords)
{
    // Our own application is recognised in two ways: by its identifier, with a pid of no process,
    // and by this test's own pid, with no identifier.
    const RunningApplication ourselves {9, noSuchProcess, QStringLiteral("com.quillbend.parlex"),
                                        QStringLiteral("Quillbend")};
    const RunningApplication ourProcess {9, QCoreApplication::applicationPid(), QString(), QStringLiteral("Us")};
    Field selected = textField(5, QStringLiteral("Hello"));
    selected.selectedText = QStringLiteral("world");
    Field password = selected;
    password.role = Field::passwordRole;
    struct Case
    {
        const char *name;
        bool trusted;
        RunningApplication app;
        Field field;
        bool answered;
    };
    const QList<Case> cases {
        {"a text field", true, editor, selected, true},
        {"no trust", false, editor, selected, false},
        {"ourselves by identifier", true, ourselves, selected, false},
        {"ourselves by process", true, ourProcess, selected, false},
        {"a password field", true, editor, password, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectorRig rig;
        rig.permissions.syntheticInput = c.trusted;
        rig.accessibility.field = c.field;
        auto collector = rig.collector();
        const auto selection = runTask(collector->getSelectedText(c.app));
        const auto before = runTask(collector->getTextBeforeCursor(c.app, 100));
        EXPECT_EQ(selection, c.answered ? std::optional(QStringLiteral("world")) : std::nullopt);
        EXPECT_EQ(before, c.answered ? std::optional(QStringLiteral("Hello")) : std::nullopt);
        const auto focused = runTask(collector->getFocusedUIElement(c.app));
        // The focused element needs trust and a foreign application only; a password field still
        // yields its element.
        const bool elementExpected = c.trusted && c.app == editor;
        EXPECT_EQ(focused.has_value(), elementExpected);
        // When there is no trust, or the application is our own, no field query is made at all.
        if (!c.trusted || c.app != editor) {
            EXPECT_TRUE(rig.accessibility.fieldQueries.isEmpty()) << "nothing asked";
        }
    }
}

TEST(ContextCollectorQueries, SelectionFallsBackToTheFrontmostApplication)
{
    CollectorRig rig;
    // An empty selection answers nothing, the same as no selection.
    Field field = textField(5, QString());
    field.selectedText = QString();
    rig.accessibility.field = field;
    auto collector = rig.collector();
    // With no application given and none in front, nothing is asked.
    EXPECT_EQ(runTask(collector->getSelectedText(std::nullopt)), std::nullopt);
    EXPECT_TRUE(rig.accessibility.fieldQueries.isEmpty()) << "nothing in front";
    rig.workspace.front = editor;
    EXPECT_EQ(runTask(collector->getSelectedText(std::nullopt)), std::nullopt) << "an empty selection";
    ASSERT_EQ(rig.accessibility.fieldQueries.size(), 1);
    EXPECT_EQ(rig.accessibility.fieldQueries.first().first, editor);
}

TEST(ContextCollectorQueries, AppInfo)
{
    CollectorRig rig;
    // Titles are keyed by 7, the editor's first member.
    rig.workspace.titles[7] = QStringLiteral("notes.txt — Editor");
    auto collector = rig.collector();
    using Info = ContextCollector::AppInfo;
    const Info unknown {QStringLiteral("unknown"), QStringLiteral("Unknown App"), std::nullopt};
    // Both no application and our own identifier give the unknown info.
    EXPECT_EQ(collector->getAppInfo(std::nullopt), unknown);
    EXPECT_EQ(collector->getAppInfo(RunningApplication {9, noSuchProcess, QStringLiteral("com.quillbend.parlex"), {}}),
              unknown);
    EXPECT_EQ(
        collector->getAppInfo(editor),
        (Info {QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), QStringLiteral("notes.txt — Editor")}));
    // An empty identifier is unknown; an untitled window has no title.
    EXPECT_EQ(collector->getAppInfo(RunningApplication {8, 5, QString(), QString()}), unknown);
    // Without trust the identifier and name remain but the window title is withheld.
    rig.permissions.syntheticInput = false;
    EXPECT_EQ(collector->getAppInfo(editor),
              (Info {QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), std::nullopt}));
    EXPECT_EQ(runTask(collector->getBrowserURL(QStringLiteral("org.mozilla.firefox"))), std::nullopt);
}

TEST(ContextCollectorQueries, ClipboardText)
{
    const QString plain = QStringLiteral("text/plain");
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    struct Case
    {
        const char *name;
        Pasteboard::Item item;
        std::optional<QString> expected;
    };
    // Plain text is decoded from UTF-8. An empty string and an item without text give nothing, and
    // the password manager hint hides the text only when its value is "secret"; any other hint
    // value keeps the text.
    const QList<Case> cases {
        {"plain text", {{plain, QByteArray("copied ✓")}}, QString::fromUtf8("copied ✓")},
        {"an image only", {{QStringLiteral("image/png"), QByteArray("\x89PNG")}}, std::nullopt},
        {"an empty string", {{plain, QByteArray()}}, std::nullopt},
        {"a password manager's secret", {{plain, QByteArray("s3cret")}, {hint, QByteArray("secret")}}, std::nullopt},
        {"another hint", {{plain, QByteArray("kept")}, {hint, QByteArray("other")}}, QStringLiteral("kept")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectorRig rig;
        rig.pasteboard.userCopies(c.item);
        EXPECT_EQ(rig.collector()->getClipboardText(), c.expected);
    }
    CollectorRig hung;
    hung.pasteboard.userCopies({{plain, QByteArray("unreachable")}});
    // When the pasteboard hangs, the test expects the call to return, with no text.
    hung.pasteboard.setHung(true);
    EXPECT_EQ(hung.collector()->getClipboardText(), std::nullopt);
}

} // namespace
