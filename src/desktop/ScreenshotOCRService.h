// The text of the target application's window, for the desktop context: the most likely window
// is captured, its text recognised, put in reading order and cleaned (whitespace collapsed; lines
// too short, mostly symbols or repeated dropped; at most 8000 characters). Best effort: absent
// instead of an error. Nothing is written to disk. Main thread only.
#pragma once

#include "platform/RunningApplication.h"
#include "platform/TextRecognizer.h"
#include "platform/WindowCapture.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quill {

class Permissions;
class Workspace;

struct OCRPreprocessStats
{
    int inputChars = 0;
    int outputChars = 0;
    int inputLines = 0;
    int keptLines = 0;
    int removedDuplicates = 0;
    bool truncated = false;

    bool operator==(const OCRPreprocessStats &) const = default;
};

struct OCRPreprocessResult
{
    QString text;
    OCRPreprocessStats stats;
};

class ScreenshotOCRService
{
public:
    static constexpr int maxOutputChars = 8000;
    // Pieces whose vertical middles are closer than this (in image heights) share a line.
    static constexpr double sameLineDistance = 0.05;

    ScreenshotOCRService(WindowCapture &capture, TextRecognizer &recognizer, Permissions &permissions,
                         Workspace &workspace);

    // The cleaned text of the target's (else the frontmost application's) window; "" when every
    // line was dropped. Absent without the user's consent, for ourselves, and on any failure.
    QCoro::Task<std::optional<QString>> captureAndExtractText(std::optional<RunningApplication> targetApp);
    QCoro::Task<std::optional<QImage>> captureWindowImage(RunningApplication app);
    // Absent without accessibility trust or when the window has no title.
    std::optional<QString> focusedWindowTitle(const RunningApplication &app);
    QCoro::Task<std::optional<QString>> extractText(QImage image);

    // Of the application's windows, the one to read: larger than 100×100, the one titled as the
    // focused window, else the lowest layer (front first among equals).
    static std::optional<WindowCapture::Window> chooseWindow(const QList<WindowCapture::Window> &windows,
                                                             const std::optional<QString> &focusedTitle);
    // The pieces in reading order: top to bottom by line, left to right within a line; a space
    // joins pieces of a line, a line feed the lines. Absent when there is no text.
    static std::optional<QString> joinInReadingOrder(QList<TextRecognizer::Piece> pieces);
    static OCRPreprocessResult preprocess(const QString &text);

private:
    WindowCapture &m_capture;
    TextRecognizer &m_recognizer;
    Permissions &m_permissions;
    Workspace &m_workspace;
};

} // namespace quill
