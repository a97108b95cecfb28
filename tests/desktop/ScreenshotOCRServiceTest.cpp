// Window text over fakes: the clean-up, reading order whatever order the pieces come in, the
// choice of window, and when nothing is captured at all.
#include "desktop/ScreenshotOCRService.h"

#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>

using namespace quill;
using namespace quill::test;

namespace {

using Piece = TextRecognizer::Piece;
using Window = WindowCapture::Window;

// Each case runs the clean-up and checks the text and all six counts. Characters are counted as
// graphemes: the newline case is 24 UTF-16 units but 23 characters, because CR LF is one. In the
// second case six lines go in, and only the five with text are counted. "a" is too short and "---"
// has no letter or digit. "hello WORLD" repeats "Hello world" once spaces collapse and case is
// ignored. That leaves BB and Hello world, 14 characters.
TEST(ScreenshotOCRPreprocess, CleansLinesAndCounts)
{
    struct Case
    {
        const char *name;
        QString input;
        QString output;
        OCRPreprocessStats stats;
    };
    // Longer than the 8000-character cap. As a first line it is cut to the cap; as a later line it
    // ends the output there.
    const QString long9000(9000, QLatin1Char('x'));
    const QList<Case> cases {
        {"empty", QString(), QString(), {}},
        {"short, symbols and repeats dropped",
         QStringLiteral("a\n\nBB\n---\nHello   world\nhello WORLD"),
         QStringLiteral("BB\nHello world"),
         {35, 14, 5, 2, 1, false}},
        {"one alphanumeric of three stays", QStringLiteral("=> x"), QStringLiteral("=> x"), {4, 4, 1, 1, 0, false}},
        {"one alphanumeric of five goes", QStringLiteral("==>> x"), QString(), {6, 0, 1, 0, 0, false}},
        {"every newline kind splits; CR LF once",
         QStringLiteral("ab\r\ncd\x0B"
                        "ef\x0Cgh\rij")
             + QChar(0x85) + QStringLiteral("kl") + QChar(0x2028) + QStringLiteral("mn") + QChar(0x2029)
             + QStringLiteral("op"),
         QStringLiteral("ab\ncd\nef\ngh\nij\nkl\nmn\nop"),
         {23, 23, 8, 8, 0, false}},
        {"tabs and non-breaking spaces collapse",
         QStringLiteral("  a\t\t") + QChar(0xA0) + QStringLiteral("b  "),
         QStringLiteral("a b"),
         {9, 3, 1, 1, 0, false}},
        // Characters are graphemes: one flag is one character, so it is too short alone.
        {"a lone flag is too short", QString::fromUtf8("🇩🇪\nok"), QStringLiteral("ok"), {4, 2, 2, 1, 0, false}},
        {"a long first line is cut",
         long9000 + QStringLiteral("\nafter"),
         QString(8000, QLatin1Char('x')),
         {9006, 8000, 2, 1, 0, true}},
        {"a long later line stops everything",
         QStringLiteral("first\n") + long9000 + QStringLiteral("\nafter"),
         QStringLiteral("first"),
         {9012, 5, 3, 1, 0, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OCRPreprocessResult result = ScreenshotOCRService::preprocess(c.input);
        EXPECT_EQ(result.text, c.output);
        EXPECT_EQ(result.stats.inputChars, c.stats.inputChars);
        EXPECT_EQ(result.stats.outputChars, c.stats.outputChars);
        EXPECT_EQ(result.stats.inputLines, c.stats.inputLines);
        EXPECT_EQ(result.stats.keptLines, c.stats.keptLines);
        EXPECT_EQ(result.stats.removedDuplicates, c.stats.removedDuplicates);
        EXPECT_EQ(result.stats.truncated, c.stats.truncated);
    }
}

TEST(ScreenshotOCRPreprocess, TheJoiningLineFeedCountsAgainstTheCap)
{
    // 3999 + 1 + 4000 = 8000 fits; one more character does not.
    const QString a(3999, QLatin1Char('a'));
    const QString b(4000, QLatin1Char('b'));
    EXPECT_EQ(ScreenshotOCRService::preprocess(a + QLatin1Char('\n') + b).stats.keptLines, 2);
    // With one more character the line feed and both lines come to 8001. The second line is
    // dropped whole rather than cut, since only a first line is cut.
    const OCRPreprocessResult over = ScreenshotOCRService::preprocess(a + QLatin1Char('\n') + b + QLatin1Char('b'));
    EXPECT_EQ(over.text, a);
    EXPECT_TRUE(over.stats.truncated);
}

// Builds a piece 0.1 wide and 0.02 tall whose vertical middle is yMiddle, so the cases place
// pieces by the middle of their line.
Piece piece(const char *text, double x, double yMiddle)
{
    return {QString::fromUtf8(text), QRectF(x, yMiddle - 0.01, 0.1, 0.02)};
}

TEST(ScreenshotOCRReadingOrder, IsTheSameWhateverOrderThePiecesComeIn)
{
    // A line whose pieces drift downwards by less than 0.05 in total, one piece 0.04 below the
    // line's first (same line) and one 0.06 below it (next line): a pairwise "close counts as
    // equal" comparison would be no ordering at all here.
    QList<Piece> pieces {piece("Title", 0.1, 0.10), piece("bar", 0.5, 0.12),   piece("right", 0.8, 0.14),
                         piece("next", 0.05, 0.16), piece("line", 0.3, 0.161), piece("", 0.6, 0.162),
                         piece("Footer", 0.2, 0.90)};
    const QString expected = QStringLiteral("Title bar right\nnext line\nFooter");
    // Sorting by text first lets next_permutation visit every order exactly once. The seven texts
    // all differ, so there are 7! = 5040 orders.
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.text < b.text; });
    int permutations = 0;
    do {
        // The running count goes into the failure message, so a failure names the order it broke
        // on.
        ASSERT_EQ(ScreenshotOCRService::joinInReadingOrder(pieces), expected) << permutations;
        ++permutations;
    } while (std::next_permutation(pieces.begin(), pieces.end(),
                                   [](const Piece &a, const Piece &b) { return a.text < b.text; }));
    EXPECT_EQ(permutations, 5040);

    // No pieces at all, or only a piece with empty text, give no value rather than an empty
    // string.
    EXPECT_FALSE(ScreenshotOCRService::joinInReadingOrder({}).has_value());
    EXPECT_FALSE(ScreenshotOCRService::joinInReadingOrder({piece("", 0, 0.5)}).has_value());
}

// Windows are given as id, rectangle, title and a layer number. From the cases, both sides must
// exceed 100: 100 by 400 and 500 by 100 are out, while 101 by 101 is in. A window whose title
// equals the given one exactly, case included, wins whatever its layer. Otherwise the lowest layer
// wins, and among equals the one earlier in the list.
TEST(ScreenshotOCRWindowChoice, SizeTitleThenLayer)
{
    const Window small {1, QRect(0, 0, 100, 400), QStringLiteral("Notes"), 0};
    const Window palette {2, QRect(0, 0, 300, 300), QStringLiteral("Tools"), 1};
    const Window notes {3, QRect(0, 0, 101, 101), QStringLiteral("Notes"), 1};
    const Window main {4, QRect(0, 0, 800, 600), QStringLiteral("Main"), 0};
    const Window other {5, QRect(0, 0, 800, 600), QString(), 0};
    struct Case
    {
        const char *name;
        QList<Window> windows;
        std::optional<QString> title;
        std::optional<quint64> chosen;
    };
    const QList<Case> cases {
        {"nothing over 100 by 100", {small, {6, QRect(0, 0, 500, 100), {}, 0}}, std::nullopt, std::nullopt},
        {"the focused title wins over a lower layer", {palette, main, notes}, QStringLiteral("Notes"), 3},
        {"a title too small to count is not chosen", {small, palette}, QStringLiteral("Notes"), 2},
        {"no title: the lowest layer, front first", {palette, main, other}, std::nullopt, 4},
        {"a title matching nothing: the lowest layer", {palette, other, main}, QStringLiteral("Gone"), 5},
        {"titles match exactly", {palette, main}, QStringLiteral("main"), 4},
        {"an untitled window never matches an empty title",
         {{8, QRect(0, 0, 500, 500), QString(), 2}, main},
         QString(),
         4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Window> chosen = ScreenshotOCRService::chooseWindow(c.windows, c.title);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->id, *c.chosen);
        }
    }
}

// The editor's first field, 7, keys both its two windows and its focused title "Find", which names
// the smaller one. Consent is on and the recognizer returns a single piece, so capture runs end to
// end.
struct OCRRig
{
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    FakePermissions permissions;
    FakeWorkspace workspace;
    ScreenshotOCRService service {capture, recognizer, permissions, workspace};
    RunningApplication editor {7, 4242, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};

    OCRRig()
    {
        permissions.screenTextConsent = true;
        capture.byWindow[7] = {{70, QRect(0, 0, 640, 480), QStringLiteral("Doc"), 0},
                               {71, QRect(0, 0, 300, 200), QStringLiteral("Find"), 0}};
        workspace.titles[7] = QStringLiteral("Find");
        recognizer.pieces = QList<Piece> {piece("Some text", 0.1, 0.2)};
    }
};

TEST(ScreenshotOCRCapture, ReadsTheFocusedWindowOnlyWithConsent)
{
    OCRRig rig;
    // The Find window (71) wins by its title over the larger Doc window. The recognizer is handed
    // an image of that window's 300 by 200 size.
    EXPECT_EQ(runTask(rig.service.captureAndExtractText(rig.editor)), QStringLiteral("Some text"));
    ASSERT_EQ(rig.capture.captured.size(), 1);
    EXPECT_EQ(rig.capture.captured.first().id, 71u);
    EXPECT_EQ(rig.recognizer.images.first(), QSize(300, 200));

    // Without accessibility trust there is no title: the front window of the lowest layer.
    rig.permissions.syntheticInput = false;
    runTask(rig.service.captureAndExtractText(rig.editor));
    EXPECT_EQ(rig.capture.captured.last().id, 70u);
    rig.permissions.syntheticInput = true;

    // Consent is checked before any capture, so the count stays at the two captures made above.
    rig.permissions.screenTextConsent = false;
    EXPECT_EQ(runTask(rig.service.captureAndExtractText(rig.editor)), std::nullopt);
    EXPECT_EQ(rig.capture.captured.size(), 2) << "nothing is captured without consent";
}

// Each case starts from a fresh rig and changes one thing. Only the frontmost-application case and
// the last case expect a string back.
TEST(ScreenshotOCRCapture, AbsentOrEmpty)
{
    struct Case
    {
        const char *name;
        std::function<void(OCRRig &)> arrange;
        std::optional<RunningApplication> target;
        std::optional<QString> expected;
    };
    const RunningApplication editor {7, 4242, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
    const RunningApplication ourselves {9, 1, QStringLiteral("com.quillbend.parlex"), QStringLiteral("Quillbend")};
    // Matches only by process id, which is the running test's own.
    const RunningApplication ourProcess {9, QCoreApplication::applicationPid(), QString(), QStringLiteral("x")};
    const QList<Case> cases {
        {"no target and nothing in front", [](OCRRig &) {}, std::nullopt, std::nullopt},
        {"the frontmost application without a target", [&](OCRRig &rig) { rig.workspace.front = editor; }, std::nullopt,
         QStringLiteral("Some text")},
        {"ourselves by identifier", [](OCRRig &) {}, ourselves, std::nullopt},
        {"ourselves by process", [](OCRRig &) {}, ourProcess, std::nullopt},
        {"no window", [](OCRRig &rig) { rig.capture.byWindow.clear(); }, editor, std::nullopt},
        {"the capture fails", [](OCRRig &rig) { rig.capture.failing = true; }, editor, std::nullopt},
        {"recognition fails", [](OCRRig &rig) { rig.recognizer.pieces.reset(); }, editor, std::nullopt},
        {"nothing recognised", [](OCRRig &rig) { rig.recognizer.pieces = QList<Piece>(); }, editor, std::nullopt},
        {"every line dropped is empty, not absent",
         [](OCRRig &rig) {
             // "--" has no letter or digit and "x" is a single character, so both lines go. The
             // result is an empty string, not no value.
             rig.recognizer.pieces = QList<Piece> {piece("--", 0, 0.1), piece("x", 0, 0.5)};
         },
         editor, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OCRRig rig;
        c.arrange(rig);
        EXPECT_EQ(runTask(rig.service.captureAndExtractText(c.target)), c.expected);
    }
}

} // namespace
