// Answers a dictation's questions about the application that will take its text: identity and
// window title, selected text, text before the caret, focused element, the clipboard's text and
// (through its ScreenshotOCRService) the text of its window. Best effort: every query yields a
// value or absent, never an error; the reasons go to debug diagnostics only. Other applications
// are read through the accessibility bus, counted in UTF-16 units. Main thread only.
#pragma once

#include "desktop/ScreenshotOCRService.h"
#include "platform/AccessibilityClient.h"
#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace quill {

class Pasteboard;
class Permissions;
class Workspace;

class ContextCollector
{
public:
    struct Dependencies
    {
        AccessibilityClient *accessibility = nullptr;
        Workspace *workspace = nullptr;
        Permissions *permissions = nullptr;
        Pasteboard *pasteboard = nullptr;
        WindowCapture *windowCapture = nullptr;
        TextRecognizer *textRecognizer = nullptr;
        // The text before the caret is used only when read within this time.
        std::chrono::milliseconds textBeforeCursorTimeout {500};
        // The clipboard's text is used only when its owner hands it over within this time.
        std::chrono::milliseconds clipboardTimeout {250};
    };

    struct AppInfo
    {
        QString bundleId;
        QString name;
        std::optional<QString> windowTitle;

        bool operator==(const AppInfo &) const = default;
    };

    // The text before the caret, or why there is none (one of the two).
    struct AXResult
    {
        std::optional<QString> text;
        std::optional<QString> error;

        bool operator==(const AXResult &) const = default;
    };

    explicit ContextCollector(Dependencies dependencies);

    // No application, or this one: ("unknown", "Unknown App", absent).
    AppInfo getAppInfo(const std::optional<RunningApplication> &targetApp);
    // The target's (else the frontmost application's) non-empty selection.
    QCoro::Task<std::optional<QString>> getSelectedText(std::optional<RunningApplication> targetApp);
    // At most maxChars UTF-16 units before the caret (the selection's start), never starting or
    // ending inside a character's surrogate pair. Absent unless read within the time-out; returns
    // only once the read has ended.
    QCoro::Task<std::optional<QString>> getTextBeforeCursor(std::optional<RunningApplication> targetApp, int maxChars);
    QCoro::Task<std::optional<AccessibilityElement>> getFocusedUIElement(RunningApplication app);
    // The clipboard's plain text; absent when there is none, it is empty, or a password manager
    // marked it secret.
    std::optional<QString> getClipboardText();
    // The same, read as the insertion's backup is: another program's clipboard off the main
    // thread, within clipboardTimeout, so a slow owner never stalls the press.
    QCoro::Task<std::optional<QString>> readClipboardText();
    // No browser is asked: always absent.
    QCoro::Task<std::optional<QString>> getBrowserURL(QString bundleId);

    QCoro::Task<std::optional<QString>> ocrChild(bool enabled, std::optional<RunningApplication> targetApp);
    QCoro::Task<std::optional<QString>> browserURLChild(bool enabled, QString bundleId);

    ScreenshotOCRService &screenshotOCRService() { return m_screenshotOCRService; }

    // The steps from a snapshot of the focused field to the text before its caret; the first
    // step that fails names the reason.
    static AXResult textBeforeCaret(const std::optional<AccessibilityClient::FieldSnapshot> &field, int maxChars);

private:
    std::optional<RunningApplication> resolve(const std::optional<RunningApplication> &targetApp);

    Dependencies m_dependencies;
    ScreenshotOCRService m_screenshotOCRService;
};

} // namespace quill
