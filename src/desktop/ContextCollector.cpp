/*
 * Answers queries about the application a dictation targets, each yielding a value or absent,
 * never an error. The accessibility queries share one pattern: check trust, resolve the target
 * (explicit, else frontmost), skip this application, then ask the accessibility client for a
 * snapshot of the focused field. textBeforeCaret turns that snapshot into text or a reason, and
 * getTextBeforeCursor logs either one. The clipboard is read synchronously by getClipboardText or
 * through awaited reads under one time budget by readClipboardText. OCR and browser lookups run
 * only when their flag is set.
 */
#include "desktop/ContextCollector.h"

#include "desktop/OwnApplication.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"
#include "settings/DebugLog.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>

namespace quill {

namespace {

// The identity getAppInfo reports when there is no target, or when the target is this application.
const QString unknownId = QStringLiteral("unknown");
const QString unknownName = QStringLiteral("Unknown App");

[[maybe_unused]] QString nameOf(const RunningApplication &app)
{
    return app.displayName.isEmpty() ? QStringLiteral("unknown") : app.displayName;
}

// The last maxChars units of text, cut where no surrogate pair is split.
QString lastUnits(QString text, int maxChars)
{
    // A leading low surrogate is half of a pair whose high half is already gone, so it is dropped
    // before the length is measured.
    if (!text.isEmpty() && text.front().isLowSurrogate())
        text.remove(0, 1);
    // After the cut the front is checked again: for units H L c d with maxChars 3 the cut leaves L
    // c d, and dropping L gives "cd", so the result can be shorter than maxChars.
    if (text.size() > maxChars) {
        text.remove(0, text.size() - maxChars);
        if (text.front().isLowSurrogate())
            text.remove(0, 1);
    }
    return text;
}

} // namespace

// All six dependency pointers must be non-null; the OCR service is built from them by reference.
ContextCollector::ContextCollector(Dependencies dependencies)
    : m_dependencies(dependencies)
    , m_screenshotOCRService(*dependencies.windowCapture, *dependencies.textRecognizer, *dependencies.permissions,
                             *dependencies.workspace)
{
    Q_ASSERT(m_dependencies.accessibility && m_dependencies.workspace && m_dependencies.permissions
             && m_dependencies.pasteboard && m_dependencies.windowCapture && m_dependencies.textRecognizer);
}

std::optional<RunningApplication> ContextCollector::resolve(const std::optional<RunningApplication> &targetApp)
{
    // An explicit target wins; otherwise the frontmost application is read now, at call time.
    return targetApp ? targetApp : m_dependencies.workspace->frontmostApplication();
}

ContextCollector::AppInfo ContextCollector::getAppInfo(const std::optional<RunningApplication> &targetApp)
{
    if (!targetApp)
        return {unknownId, unknownName, std::nullopt};
    if (isOwnApplication(*targetApp)) {
        debugLog("⚠️ Target app is Quillbend itself, returning unknown");
        return {unknownId, unknownName, std::nullopt};
    }
    // An empty identifier or display name falls back field by field; the window title comes from
    // the OCR service and may be absent.
    AppInfo info {targetApp->identifier.isEmpty() ? unknownId : targetApp->identifier,
                  targetApp->displayName.isEmpty() ? unknownName : targetApp->displayName,
                  m_screenshotOCRService.focusedWindowTitle(*targetApp)};
    return info;
}

QCoro::Task<std::optional<QString>> ContextCollector::getSelectedText(std::optional<RunningApplication> targetApp)
{
    // Trust is checked before the target is resolved, so without it no application is queried at
    // all.
    if (!m_dependencies.permissions->isAccessibilityTrusted()) {
        debugLog("⚠️ Accessibility permissions not granted");
        co_return std::nullopt;
    }
    const std::optional<RunningApplication> app = resolve(targetApp);
    if (!app)
        co_return std::nullopt;
    if (isOwnApplication(*app)) {
        debugLog("⚠️ Target app is Quillbend itself, skipping selected text");
        co_return std::nullopt;
    }
    // Only the selection is asked for.
    AccessibilityClient::FieldQuery query;
    query.selectedText = true;
    const std::optional<AccessibilityClient::FieldSnapshot> field
        = co_await m_dependencies.accessibility->focusedField(*app, query);
    // A missing element, a password field and an absent or empty selection all end as absent, with
    // no reason kept.
    if (!field || !field->element || field->isPassword() || !field->selectedText || field->selectedText->isEmpty())
        co_return std::nullopt;
    debugLog("📝 Got selected text (", field->selectedText->size(), "chars) from", nameOf(*app));
    co_return field->selectedText;
}

ContextCollector::AXResult
ContextCollector::textBeforeCaret(const std::optional<AccessibilityClient::FieldSnapshot> &field, int maxChars)
{
    // Each early return has text absent and a reason string; getTextBeforeCursor only logs the
    // reason.
    const auto failure = [](const QString &reason) { return AXResult {std::nullopt, reason}; };
    if (!field || !field->element)
        return failure(QStringLiteral("no_focused_element(0)"));
    if (field->isPassword())
        return failure(QStringLiteral("secure_text_field"));
    if (!field->caret)
        return failure(QStringLiteral("no_selection_range(0) role=")
                       + (field->role.isEmpty() ? QStringLiteral("unknown") : field->role));
    const int caret = *field->caret;
    if (caret < 0)
        return failure(QStringLiteral("invalid_range_value"));
    // A caret at 0 has nothing before it; this is a failure, not an empty success.
    if (caret == 0)
        return failure(QStringLiteral("cursor_at_start"));

    // Text the helper read just before the caret is preferred; the whole value is sliced only when
    // that text is absent.
    if (field->textBeforeCaret) {
        if (field->textBeforeCaret->isEmpty())
            return failure(QStringLiteral("empty_text_parameterized"));
        const QString text = lastUnits(*field->textBeforeCaret, maxChars);
        if (text.isEmpty())
            return failure(QStringLiteral("empty_text_parameterized"));
        return {text, std::nullopt};
    }
    if (!field->value)
        return failure(QStringLiteral("no_value_attribute(0)"));
    // One unit more than asked, so a pair cut at the start can be dropped whole.
    const qsizetype start = std::max(0, caret - maxChars - 1);
    const qsizetype n = field->value->size();
    // Both ends are clamped to the value's length so mid never reads past it. Caret 10, maxChars 4
    // and a 20-unit value give a = 5, b = 10: five units, trimmed below to four. Caret 100 with
    // the same value gives a = b = 20 and fails as invalid_offsets.
    const qsizetype a = std::min(start, n);
    const qsizetype b = std::min(qsizetype(caret), n);
    if (a >= b)
        return failure(QStringLiteral("invalid_offsets"));
    QString text = field->value->mid(a, b - a);
    // A caret inside a pair (from a confused application) leaves half a character at the end.
    if (!text.isEmpty() && text.back().isHighSurrogate())
        text.chop(1);
    // Trims to maxChars and drops a low surrogate that the trim leaves at the front.
    text = lastUnits(text, maxChars);
    if (text.isEmpty())
        return failure(QStringLiteral("empty_text_fallback"));
    return {text, std::nullopt};
}

QCoro::Task<std::optional<QString>> ContextCollector::getTextBeforeCursor(std::optional<RunningApplication> targetApp,
                                                                          int maxChars)
{
    if (!m_dependencies.permissions->isAccessibilityTrusted()) {
        debugLog("⚠️ [getTextBeforeCursor] Accessibility permissions not granted");
        co_return std::nullopt;
    }
    const std::optional<RunningApplication> app = resolve(targetApp);
    if (!app) {
        debugLog("⚠️ [getTextBeforeCursor] No target app available");
        co_return std::nullopt;
    }
    if (isOwnApplication(*app)) {
        debugLog("⚠️ [getTextBeforeCursor] Target is our own app, skipping");
        co_return std::nullopt;
    }
    debugLog("📍 [getTextBeforeCursor] Starting for", nameOf(*app), "(pid:", app->processId.value_or(0), ")");

    AccessibilityClient::FieldQuery query;
    // One unit more than maxChars, so textBeforeCaret can drop half a pair at the start and still
    // return up to maxChars units.
    query.unitsBeforeCaret = maxChars + 1;
    QElapsedTimer elapsed;
    elapsed.start();
    // The read is never abandoned: its answer decides only when it came within the time-out, and
    // the caller waits for it either way (the helper's own time-outs bound it).
    const std::optional<AccessibilityClient::FieldSnapshot> field
        = co_await m_dependencies.accessibility->focusedField(*app, query);
    const auto ms = std::chrono::milliseconds(elapsed.elapsed());
    // Only a read strictly over the limit is a time-out, even when a field came back: with 500 ms,
    // 500 is accepted and 501 gives "timeout".
    const AXResult result = ms > m_dependencies.textBeforeCursorTimeout
        ? AXResult {std::nullopt, QStringLiteral("timeout")}
        : textBeforeCaret(field, maxChars);
    if (result.text) {
        debugLog("📍 [getTextBeforeCursor] Success:", result.text->size(), "chars in", qint64(ms.count()), "ms");
        co_return result.text;
    }
    debugLog("⚠️ [getTextBeforeCursor] Failed:", result.error.value_or(QStringLiteral("unknown")), "in",
             qint64(ms.count()), "ms");
    co_return std::nullopt;
}

QCoro::Task<std::optional<AccessibilityElement>> ContextCollector::getFocusedUIElement(RunningApplication app)
{
    if (!m_dependencies.permissions->isAccessibilityTrusted()) {
        debugLog("⚠️ [getFocusedUIElement] Accessibility permissions not granted");
        co_return std::nullopt;
    }
    if (isOwnApplication(app)) {
        debugLog("⚠️ [getFocusedUIElement] Target app is Quillbend itself, skipping");
        co_return std::nullopt;
    }
    const std::optional<AccessibilityClient::FieldSnapshot> field
        = co_await m_dependencies.accessibility->focusedField(app, {});
    if (!field || !field->element) {
        debugLog("⚠️ [getFocusedUIElement] Failed to get focused element");
        co_return std::nullopt;
    }
    co_return field->element;
}

std::optional<QString> ContextCollector::getClipboardText()
{
    Pasteboard &pasteboard = *m_dependencies.pasteboard;
    // The synchronous counterpart of readClipboardText: no time-out and no guard against the
    // pasteboard going away.
    const QStringList types = pasteboard.types();
    const QString plain = QStringLiteral("text/plain");
    if (!types.contains(plain))
        return std::nullopt;
    // Password managers mark what they copy; it never goes into a context.
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    // The hint is read only when it is offered, and it is compared after surrounding whitespace is
    // trimmed.
    if (types.contains(hint) && pasteboard.data(hint).trimmed() == "secret")
        return std::nullopt;
    const QString text = QString::fromUtf8(pasteboard.data(plain));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QCoro::Task<std::optional<QString>> ContextCollector::readClipboardText()
{
    using std::chrono::milliseconds;
    // Context is a hint for the rewrite: more than this is no use to it.
    constexpr qsizetype largestText = qsizetype(4) * 1024 * 1024;
    // The pasteboard may be destroyed while a read is awaited, so it is checked after every
    // resume; if it is gone, the result is absent.
    QPointer<Pasteboard> pasteboard(m_dependencies.pasteboard);
    const milliseconds bound = m_dependencies.clipboardTimeout;
    QElapsedTimer spent;
    spent.start();
    // The remaining share of one overall budget, never less than 1 ms. With a bound of 250, types
    // that took 180 ms leave 70 for the hint; if types and hint took 260, the text read still gets
    // 1 ms, not a zero or negative time-out.
    const auto left = [&spent, bound] { return std::max(bound - milliseconds(spent.elapsed()), milliseconds(1)); };
    // The type list gets the whole bound, since nothing has been spent yet.
    const Pasteboard::TypesRead offer = co_await pasteboard->readTypes(bound);
    const QString plain = QStringLiteral("text/plain");
    if (!pasteboard || offer.end != Pasteboard::ReadEnd::answered || !offer.types.contains(plain))
        co_return std::nullopt;
    // Password managers mark what they copy; it never goes into a context.
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    if (offer.types.contains(hint)) {
        // The hint is capped at 64 bytes. A hint that isn't answered also gives absent, so a
        // marked text is never read because its mark was missed.
        const Pasteboard::DataRead marked = co_await pasteboard->readData(hint, left(), 64);
        if (!pasteboard || marked.end != Pasteboard::ReadEnd::answered || marked.data.trimmed() == "secret")
            co_return std::nullopt;
    }
    // The text is capped at largestText bytes and gets whatever budget the earlier reads left.
    const Pasteboard::DataRead read = co_await pasteboard->readData(plain, left(), largestText);
    // Any end other than answered, such as a time-out, gives absent, as does an empty answer.
    if (!pasteboard || read.end != Pasteboard::ReadEnd::answered || read.data.isEmpty())
        co_return std::nullopt;
    co_return QString::fromUtf8(read.data);
}

// The name is ignored.
QCoro::Task<std::optional<QString>> ContextCollector::getBrowserURL(QString) { co_return std::nullopt; }

QCoro::Task<std::optional<QString>> ContextCollector::ocrChild(bool enabled,
                                                               std::optional<RunningApplication> targetApp)
{
    // A disabled child returns at once, without capturing the window.
    if (!enabled)
        co_return std::nullopt;
    co_return co_await m_screenshotOCRService.captureAndExtractText(std::move(targetApp));
}

QCoro::Task<std::optional<QString>> ContextCollector::browserURLChild(bool enabled, QString bundleId)
{
    if (!enabled)
        co_return std::nullopt;
    co_return co_await getBrowserURL(std::move(bundleId));
}

} // namespace quill
