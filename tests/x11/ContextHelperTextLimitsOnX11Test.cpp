// What the context helper sends of another application's long selection: cut at the bound, at
// a character's end, whichever unit the toolkit counts in (GTK 3 and Qt fields this test starts,
// on a private accessibility bus).
#include "AccessibilityBus.h"
#include "X11DesktopFixture.h"

#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/helper/TextLimits.h"

namespace quill::test {
namespace {

class ContextHelperTextLimitsOnX11Test : public X11DesktopTest
{
};

TEST_F(ContextHelperTextLimitsOnX11Test, ALongSelectionIsCutAtACharactersEnd)
{
    AccessibilityBus bus;
    if (!bus.start(true))
        GTEST_SKIP() << "no accessibility bus: " << bus.failureReason().toStdString();
    ContextHelperProcess helper(QStringLiteral(QUILL_CONTEXT_HELPER));
    helper.start();
    AtSpiAccessibilityClient accessibility(helper);

    // An emoji (two UTF-16 units) across the bound, and much more after it.
    const int bound = helper::maxTextUnits;
    const QString text
        = QString(bound - 1, QLatin1Char('a')) + QString::fromUtf8("😀") + QString(20000, QLatin1Char('b'));
    const int codePoints = int(text.toUcs4().size());
    struct Case
    {
        const char *name;
        const char *program;
        int end; // the selection's end in the toolkit's unit
    };
    const Case cases[] = {
        {"GTK", QUILL_X11_GTK_TEXT_FIELD, codePoints},
        {"Qt", QUILL_X11_QT_TEXT_FIELD, int(text.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        X11Client field;
        ASSERT_TRUE(field.start(QString::fromUtf8(c.program),
                                {QStringLiteral("--text"), QString::fromLatin1(text.toUtf8().toBase64()),
                                 QStringLiteral("--select"), QStringLiteral("0"), QString::number(c.end)}));
        focus(field);
        const RunningApplication app = workspace.describe(field.window());
        AccessibilityClient::FieldQuery query;
        query.selectedText = true;
        std::optional<AccessibilityClient::FieldSnapshot> snapshot;
        // A new application takes a moment to show up on the bus.
        ASSERT_TRUE(waitUntil(
            [&] {
                snapshot = runTask(accessibility.focusedField(app, query));
                return snapshot && snapshot->selectedText && !snapshot->selectedText->isEmpty();
            },
            std::chrono::seconds(15)));
        EXPECT_EQ(snapshot->selectedText->size(), bound - 1);
        EXPECT_EQ(*snapshot->selectedText, text.left(bound - 1));
    }
}

} // namespace
} // namespace quill::test
