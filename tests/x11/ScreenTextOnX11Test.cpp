// Text read from windows: a text window this test starts, captured through XShm and recognised by
// Tesseract in the context helper, light and dark, at 11 and 7 points; a window partly covered by
// another; and the time a full screen of text takes with one engine and with the pool.
#include "X11DesktopFixture.h"

#include "desktop/ScreenshotOCRService.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/HelperTextRecognizer.h"
#include "platform/linux/context/X11WindowCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>

#include <cstdio>

namespace quill::test {
namespace {

// The reference text every window shows and every reading is scored against; its opening words sit
// at the page's top left.
const QString page
    = QStringLiteral("The quick brown fox jumps over the lazy dog while the committee reviews the quarterly budget. "
                     "Please send the revised proposal to Margaret before Thursday afternoon, including the figures "
                     "for shipping, storage and insurance. Meeting notes: discuss hiring plans, office move and the "
                     "new travel policy.");

// simplified() trims both ends and turns each run of whitespace, including the line breaks the
// recogniser puts between lines, into one space, so wrapping costs no edits.
QString normalized(const QString &text) { return text.simplified(); }

// Character edits from the reference to the hypothesis, over the reference's length.
double characterErrorRate(const QString &reference, const QString &hypothesis)
{
    // Levenshtein distance kept in two rows: for example "cat" read as "cut" is one substitution
    // over three characters, a rate of 0.33.
    const QString a = normalized(reference);
    const QString b = normalized(hypothesis);
    // Each row has one slot per hypothesis prefix, from empty to whole; previous holds the
    // finished row for reference prefix i-1.
    std::vector<qsizetype> previous(size_t(b.size()) + 1);
    std::vector<qsizetype> current(size_t(b.size()) + 1);
    // Row zero: an empty reference becomes the first j hypothesis characters by j insertions.
    for (qsizetype j = 0; j <= b.size(); ++j)
        previous[size_t(j)] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        // Column zero: the first i reference characters become empty by i deletions.
        current[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype substitution = previous[size_t(j - 1)] + (a[i - 1] == b[j - 1] ? 0 : 1);
            // The cheapest of a deletion (from above), an insertion (from the left) or a
            // substitution, which is free when the characters match.
            current[size_t(j)] = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, substitution});
        }
        // After the swap previous holds row i; once the loop ends it is the last row, which is why
        // the result is read from previous.
        std::swap(previous, current);
    }
    // An empty reference gives 1.0 instead of a division by zero.
    return a.isEmpty() ? 1.0 : double(previous[size_t(b.size())]) / double(a.size());
}

// A window of the QUILL_X11_TEXT_PAGE program showing the given text at a given size and scheme,
// placed and titled as asked.
class TextPage : public X11Client
{
public:
    bool start(const QString &text, int points, bool dark, const QRect &geometry, const QString &title)
    {
        // The text goes as Base64 of its UTF-8, so spaces and punctuation travel as one argument;
        // --place takes x, y, width and height as four arguments.
        QStringList arguments {QStringLiteral("--text"),          QString::fromLatin1(text.toUtf8().toBase64()),
                               QStringLiteral("--points"),        QString::number(points),
                               QStringLiteral("--title"),         title,
                               QStringLiteral("--place"),         QString::number(geometry.x()),
                               QString::number(geometry.y()),     QString::number(geometry.width()),
                               QString::number(geometry.height())};
        if (dark)
            arguments << QStringLiteral("--dark");
        return X11Client::start(QStringLiteral(QUILL_X11_TEXT_PAGE), arguments);
    }
};

class ScreenTextOnX11Test : public X11DesktopTest
{
protected:
    // The text of the application's window, as the context reads it.
    std::optional<QString> readWindow(const RunningApplication &app, const QString &artifact)
    {
        // Windows of the application, the one matching its title, its image, then recognition; a
        // failure at any step gives nullopt, while text that joins to nothing gives an empty
        // string.
        const QList<WindowCapture::Window> windows = capture.windows(app);
        const std::optional<WindowCapture::Window> window
            = ScreenshotOCRService::chooseWindow(windows, workspace.windowTitle(app));
        if (!window)
            return std::nullopt;
        const std::optional<QImage> image = runTask(capture.capture(*window));
        if (!image)
            return std::nullopt;
        const QString folder = QStringLiteral(QUILL_TEST_ARTIFACTS "/screen-text");
        QDir().mkpath(folder);
        // The image is saved before recognition, so a failed or poor reading still leaves it to
        // look at.
        image->save(folder + QLatin1Char('/') + artifact + QStringLiteral(".png"));
        std::optional<QList<TextRecognizer::Piece>> pieces
            = runTask(recognizer.recognize(*image), std::chrono::seconds(60));
        if (!pieces)
            return std::nullopt;
        return ScreenshotOCRService::joinInReadingOrder(*pieces).value_or(QString());
    }

    ContextHelperProcess helper {QStringLiteral(QUILL_CONTEXT_HELPER)};
    // Captures through the fixture's X connection.
    X11WindowCapture capture {connection};
    // A loaded machine can take far longer than a user's to make the engines and read a page.
    HelperTextRecognizer recognizer {helper, 8, std::chrono::seconds(120)};
};

TEST_F(ScreenTextOnX11Test, ReadsAWindowLightAndDarkAtElevenAndSevenPoints)
{
    struct Case
    {
        const char *name;
        int points;
        bool dark;
    };
    // Two sizes in two schemes; each case is titled with its name, which also names its saved
    // image.
    for (const Case &c : {Case {"light-11pt", 11, false}, Case {"dark-11pt", 11, true}, Case {"light-7pt", 7, false},
                          Case {"dark-7pt", 7, true}}) {
        SCOPED_TRACE(c.name);
        TextPage window;
        ASSERT_TRUE(window.start(page, c.points, c.dark, QRect(20, 20, 700, 420), QString::fromLatin1(c.name)));
        focus(window);
        const RunningApplication app = workspace.describe(window.window());
        const std::optional<QString> text = readWindow(app, QString::fromLatin1(c.name));
        ASSERT_TRUE(text.has_value());
        const double rate = characterErrorRate(page, *text);
        std::printf("%s: character error rate %.2f %%\n", c.name, rate * 100);
        // A rate under 0.01 allows less than one edit per hundred reference characters.
        EXPECT_LT(rate, 0.01) << qPrintable(*text);
    }
}

TEST_F(ScreenTextOnX11Test, ACoveringWindowsTextIsNotRead)
{
    TextPage below;
    ASSERT_TRUE(below.start(page, 11, false, QRect(20, 20, 700, 420), QStringLiteral("Below")));
    focus(below);
    const RunningApplication app = workspace.describe(below.window());
    TextPage cover;
    const QString coverText = QStringLiteral("Zanzibar xylophone quokka marmalade");
    // The cover spans x 300 to 680 and y 25 to 135, wholly inside the page's window, and is
    // focused after it so it lies on top.
    ASSERT_TRUE(cover.start(coverText, 14, true, QRect(300, 25, 380, 110), QStringLiteral("Cover")));
    focus(cover);

    const std::optional<QString> text = readWindow(app, QStringLiteral("covered"));
    ASSERT_TRUE(text.has_value());
    // Any cover word in the reading would mean the screen's pixels were read rather than the
    // page's own.
    for (const QString &word : coverText.split(QLatin1Char(' ')))
        EXPECT_FALSE(text->contains(word, Qt::CaseInsensitive)) << qPrintable(word) << ": " << qPrintable(*text);
    // The page begins left of x 300, outside the cover, so its first words must still be read.
    EXPECT_TRUE(text->contains(QStringLiteral("quick brown fox"))) << qPrintable(*text);
}

TEST_F(ScreenTextOnX11Test, TheContextTakesTheWindowsTextOnlyWithConsent)
{
    TextPage window;
    ASSERT_TRUE(window.start(page, 11, false, QRect(20, 20, 700, 420), QStringLiteral("Notes")));
    focus(window);
    const RunningApplication app = workspace.describe(window.window());
    ScreenshotOCRService service(capture, recognizer, permissions, workspace);
    // Without recorded consent the service returns nullopt rather than text.
    EXPECT_EQ(runTask(service.captureAndExtractText(app), std::chrono::seconds(60)), std::nullopt) << "no consent";

    permissions.recordScreenTextConsent(true);
    // The engines are made on first use: once before timing.
    ASSERT_TRUE(runTask(service.captureAndExtractText(app), std::chrono::seconds(60)).has_value());
    // Only the second consented call is timed, after the engines exist.
    QElapsedTimer timer;
    timer.start();
    const std::optional<QString> text = runTask(service.captureAndExtractText(app), std::chrono::seconds(60));
    std::printf("window text of a 700x420 window through capture, helper and clean-up: %lld ms\n",
                static_cast<long long>(timer.elapsed()));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->contains(QStringLiteral("quick brown fox jumps over the lazy dog"))) << qPrintable(*text);
}

TEST_F(ScreenTextOnX11Test, AFullScreenOfTextWithOneEngineAndWithThePool)
{
    // A drawn image with no window, so only recognition is timed.
    QImage screen(1280, 800, QImage::Format_RGB32);
    screen.fill(Qt::white);
    {
        QPainter painter(&screen);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(15);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // Eight copies of the page at 15 pixels, word-wrapped into 1240 by 760, fill the screen.
        painter.drawText(QRect(20, 20, 1240, 760), Qt::TextWordWrap, (page + QLatin1Char(' ')).repeated(8));
    }
    // The engines are made on first use: once before timing.
    ASSERT_TRUE(runTask(recognizer.recognize(screen), std::chrono::seconds(120)).has_value());
    // A recogniser with one engine over the same helper, set against the pool's eight.
    HelperTextRecognizer single(helper, 1, std::chrono::seconds(120));
    for (auto *engine : {&single, &recognizer}) {
        QElapsedTimer timer;
        timer.start();
        const auto pieces = runTask(engine->recognize(screen), std::chrono::seconds(120));
        ASSERT_TRUE(pieces.has_value());
        // The piece count is printed as lines.
        std::printf("1280x800 recognition with %s: %lld ms (%lld lines)\n", engine == &single ? "1 engine" : "the pool",
                    static_cast<long long>(timer.elapsed()), static_cast<long long>(pieces->size()));
    }
}

} // namespace
} // namespace quill::test
