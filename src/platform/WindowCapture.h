// Windows of another application as images: which of its windows are on screen, and what one of
// them shows. Reading a window never writes anything to disk.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace quill {

class WindowCapture
{
public:
    struct Window
    {
        quint64 id = 0;
        QRect frame;
        QString title; // "" when it has none
        // 0 for normal and dialog windows (and those without a type), higher for utility windows,
        // toolbars and the rest: X11 has no window layers.
        int layer = 0;

        bool operator==(const Window &) const = default;
    };

    virtual ~WindowCapture() = default;

    // The application's viewable windows, front first; empty when none is known.
    virtual QList<Window> windows(const RunningApplication &app) = 0;
    // What the window shows, at its size; parts that other windows cover are blank. Absent
    // when it can't be read.
    virtual QCoro::Task<std::optional<QImage>> capture(Window window) = 0;
};

// Knows no windows.
class NullWindowCapture final : public WindowCapture
{
public:
    QList<Window> windows(const RunningApplication &) override { return {}; }
    QCoro::Task<std::optional<QImage>> capture(Window) override { co_return std::nullopt; }
};

} // namespace quill
