/*
 * Captures the frontmost or given application's window, reads its text by OCR and trims it into a
 * bounded prompt context. captureAndExtractText drives the path: it checks the target and consent,
 * captureWindowImage picks and captures a window, extractText runs the recognizer and joins its
 * pieces in reading order, and preprocess filters, deduplicates and caps the lines. Any failed
 * step logs and yields nullopt.
 */
#include "desktop/ScreenshotOCRService.h"

#include "desktop/OwnApplication.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QElapsedTimer>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace quill {

namespace {

// The break characters are LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool isLineBreak(char32_t c)
{
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c) { return QChar::isSpace(c); }

bool isAlphanumeric(char32_t c) { return QChar::isLetter(c) || QChar::isMark(c) || QChar::isNumber(c); }

// Pieces between line breaks (CR LF counts once), empty ones left out.
QStringList splitLines(const QString &text)
{
    // A CR LF pair leaves an empty piece between its two characters, and empty pieces are dropped;
    // that is why it counts once. Blank lines vanish the same way.
    QStringList lines;
    QString current;
    // Working on code points keeps a surrogate pair together as one scalar.
    const QList<uint> scalars = text.toUcs4();
    for (const uint c : scalars) {
        if (isLineBreak(c)) {
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
            continue;
        }
        const char32_t scalar = c;
        current += QString::fromUcs4(&scalar, 1);
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

QString collapseWhitespace(const QString &line)
{
    QString out;
    // Runs of whitespace become one space, and trimmed() then removes one at either end: "  a \t b
    // " gives "a b".
    bool previousWhitespace = false;
    for (const uint c : line.toUcs4()) {
        const bool whitespace = isWhitespace(c);
        if (whitespace) {
            if (!previousWhitespace)
                out += QLatin1Char(' ');
        } else {
            const char32_t scalar = c;
            out += QString::fromUcs4(&scalar, 1);
        }
        previousWhitespace = whitespace;
    }
    return out.trimmed();
}

bool isMostlySymbols(const QString &line)
{
    // Whitespace is not counted. A line with nothing else counts as all symbols, so preprocess
    // drops it.
    int alphanumeric = 0;
    int symbol = 0;
    for (const uint c : line.toUcs4()) {
        if (isWhitespace(c))
            continue;
        if (isAlphanumeric(c))
            ++alphanumeric;
        else
            ++symbol;
    }
    const int total = alphanumeric + symbol;
    if (total == 0)
        return true;
    // For example, "--- 1 ---" has one alphanumeric and six symbols: 1/7 ≈ 0.14 is below 0.25 and
    // 6/7 ≈ 0.86 is above 0.6, so it counts as mostly symbols. "a-b" at 2/3 does not.
    return double(alphanumeric) / total < 0.25 && double(symbol) / total > 0.6;
}

double middleY(const TextRecognizer::Piece &piece) { return piece.box.center().y(); }

} // namespace

ScreenshotOCRService::ScreenshotOCRService(WindowCapture &capture, TextRecognizer &recognizer, Permissions &permissions,
                                           Workspace &workspace)
    : m_capture(capture)
    , m_recognizer(recognizer)
    , m_permissions(permissions)
    , m_workspace(workspace)
{
}

QCoro::Task<std::optional<QString>>
ScreenshotOCRService::captureAndExtractText(std::optional<RunningApplication> targetApp)
{
    // A given target wins; the frontmost application is queried only when none is passed.
    const std::optional<RunningApplication> app = targetApp ? targetApp : m_workspace.frontmostApplication();
    if (!app) {
        debugLog("📸 No target app for screenshot");
        co_return std::nullopt;
    }
    // Reading our own window would feed the application's own text back to itself, so it is
    // refused before any capture.
    if (isOwnApplication(*app)) {
        debugLog("⚠️ Target app is Quillbend itself, skipping screenshot");
        co_return std::nullopt;
    }
    if (!m_permissions.hasScreenTextConsent()) {
        debugLog("⚠️ Screen text consent not given");
        co_return std::nullopt;
    }
    debugLog("📸 Capturing screenshot from:",
             app->displayName.isEmpty() ? QStringLiteral("unknown") : app->displayName);
    const std::optional<QImage> image = co_await captureWindowImage(*app);
    if (!image) {
        debugLog("⚠️ Failed to capture window screenshot");
        co_return std::nullopt;
    }
    debugLog("📸 Screenshot captured, running OCR...");
    const std::optional<QString> text = co_await extractText(*image);
    if (!text) {
        debugLog("📸 OCR found no text");
        co_return std::nullopt;
    }
    // The timer measures only the preprocessing, for the log line below.
    QElapsedTimer timer;
    timer.start();
    const OCRPreprocessResult cleaned = preprocess(*text);
    debugLog("📸 OCR preprocess:", cleaned.stats.inputChars, "->", cleaned.stats.outputChars, "chars, lines",
             cleaned.stats.inputLines, "->", cleaned.stats.keptLines, ", duplicates", cleaned.stats.removedDuplicates,
             ", truncated", cleaned.stats.truncated ? "true" : "false", ",",
             QString::number(timer.nsecsElapsed() / 1e6, 'f', 1) + QStringLiteral("ms"));
    debugLog("📸 OCR extracted", cleaned.stats.outputChars, "characters");
    // This may be an empty string when every line was filtered out; it is still returned as a
    // value, not as nullopt.
    co_return cleaned.text;
}

QCoro::Task<std::optional<QImage>> ScreenshotOCRService::captureWindowImage(RunningApplication app)
{
    // The focused title is only looked up when accessibility is trusted; without it, chooseWindow
    // falls back to the layer order.
    const std::optional<WindowCapture::Window> window = chooseWindow(m_capture.windows(app), focusedWindowTitle(app));
    if (!window) {
        debugLog("⚠️ No suitable window found for app");
        co_return std::nullopt;
    }
    debugLog("📸 Capturing window:", window->title.isEmpty() ? QStringLiteral("untitled") : window->title,
             "(layer:", window->layer, ")");
    co_return co_await m_capture.capture(*window);
}

std::optional<QString> ScreenshotOCRService::focusedWindowTitle(const RunningApplication &app)
{
    if (!m_permissions.isAccessibilityTrusted())
        return std::nullopt;
    const QString title = m_workspace.windowTitle(app);
    // An empty title would match nothing in chooseWindow, so it is reported as none.
    if (title.isEmpty())
        return std::nullopt;
    return title;
}

QCoro::Task<std::optional<QString>> ScreenshotOCRService::extractText(QImage image)
{
    std::optional<QList<TextRecognizer::Piece>> pieces = co_await m_recognizer.recognize(std::move(image));
    if (!pieces)
        co_return std::nullopt;
    co_return joinInReadingOrder(std::move(*pieces));
}

// Windows no larger than 100 pixels on either side are left out. An exact, non-empty title match
// with the focused window wins; otherwise the window on the lowest layer wins, and the stable sort
// keeps the capture's own order between equal layers.
std::optional<WindowCapture::Window> ScreenshotOCRService::chooseWindow(const QList<WindowCapture::Window> &windows,
                                                                        const std::optional<QString> &focusedTitle)
{
    QList<WindowCapture::Window> candidates;
    for (const WindowCapture::Window &window : windows) {
        if (window.frame.width() > 100 && window.frame.height() > 100)
            candidates.append(window);
    }
    if (candidates.isEmpty())
        return std::nullopt;
    debugLog("📸 Looking for focused window:", focusedTitle.value_or(QStringLiteral("unknown")));
    if (focusedTitle) {
        for (const WindowCapture::Window &window : candidates) {
            if (!window.title.isEmpty() && window.title == *focusedTitle)
                return window;
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const WindowCapture::Window &a, const WindowCapture::Window &b) { return a.layer < b.layer; });
    return candidates.first();
}

std::optional<QString> ScreenshotOCRService::joinInReadingOrder(QList<TextRecognizer::Piece> pieces)
{
    // Sorting by a "close enough counts as equal" comparison is no strict weak ordering: sort by
    // the middle, then cut lines where a piece is too far below its line's first piece.
    std::stable_sort(pieces.begin(), pieces.end(), [](const TextRecognizer::Piece &a, const TextRecognizer::Piece &b) {
        return middleY(a) < middleY(b);
    });
    QString text;
    qsizetype lineStart = 0;
    while (lineStart < pieces.size()) {
        // A line is measured from its first piece's middle, not the previous piece's middle, so a
        // slow drift can't chain into one line. For example, with a distance of 8, middles 10, 16
        // and 20 give the lines {10, 16} and {20}.
        const double firstY = middleY(pieces[lineStart]);
        qsizetype lineEnd = lineStart + 1;
        while (lineEnd < pieces.size() && middleY(pieces[lineEnd]) - firstY < sameLineDistance)
            ++lineEnd;
        // Within a line, pieces are read left to right.
        std::stable_sort(
            pieces.begin() + lineStart, pieces.begin() + lineEnd,
            [](const TextRecognizer::Piece &a, const TextRecognizer::Piece &b) { return a.box.left() < b.box.left(); });
        bool lineHasText = false;
        for (qsizetype i = lineStart; i < lineEnd; ++i) {
            if (pieces[i].text.isEmpty())
                continue;
            // A space joins pieces of the same line and a newline starts a new one. Empty pieces
            // are skipped, so a line holding only empty text adds no newline.
            if (!text.isEmpty())
                text += lineHasText ? QLatin1Char(' ') : QLatin1Char('\n');
            text += pieces[i].text;
            lineHasText = true;
        }
        lineStart = lineEnd;
    }
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

OCRPreprocessResult ScreenshotOCRService::preprocess(const QString &text)
{
    OCRPreprocessResult result;
    // Empty input returns the default result without splitting.
    if (text.isEmpty())
        return result;
    const QStringList pieces = splitLines(text);
    result.stats.inputLines = int(pieces.size());

    QStringList kept;
    QSet<QString> seen;
    qsizetype length = 0;
    for (const QString &piece : pieces) {
        const QString line = collapseWhitespace(piece);
        const qsizetype characters = graphemeCount(line);
        // Lengths count graphemes, so a combined emoji or an accented letter counts as one
        // character. Lines under two graphemes are noise.
        if (characters < 2)
            continue;
        if (isMostlySymbols(line))
            continue;
        // Duplicates are found case-insensitively; the first spelling seen is the one kept.
        const QString key = line.toLower();
        if (seen.contains(key)) {
            ++result.stats.removedDuplicates;
            continue;
        }
        seen.insert(key);
        // Each kept line after the first also costs one character for its joining newline.
        const qsizetype candidate = length + characters + (kept.isEmpty() ? 0 : 1);
        if (candidate > maxOutputChars) {
            result.stats.truncated = true;
            // When even the first line is too long, its grapheme prefix is kept; otherwise the
            // lines kept so far stand, and every later line is dropped, uncounted as a duplicate.
            if (kept.isEmpty())
                kept.append(graphemePrefix(line, maxOutputChars).toString());
            break;
        }
        kept.append(line);
        length = candidate;
    }
    result.text = kept.join(QLatin1Char('\n'));
    // inputChars counts the raw text, line breaks included.
    result.stats.inputChars = int(graphemeCount(text));
    result.stats.outputChars = int(graphemeCount(result.text));
    result.stats.keptLines = int(kept.size());
    return result;
}

} // namespace quill
