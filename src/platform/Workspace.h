// Applications with windows on the desktop: which one is in front, what it is called, bringing it
// to the front. An application is known by its top-level window.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QRect>
#include <QString>

#include <optional>

namespace quill {

class Workspace
{
public:
    virtual ~Workspace() = default;

    // The application whose window is active; absent when no window is.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The window's title; empty when it has none or is gone.
    virtual QString windowTitle(const RunningApplication &application) = 0;
    virtual bool isActive(const RunningApplication &application) = 0;
    // Asks for the application's window to become active; true once it is (waits briefly).
    virtual QCoro::Task<bool> activate(RunningApplication application) = 0;
    // Its window is gone.
    virtual bool isTerminated(const RunningApplication &application) = 0;
    // Where its window is on the desktop, in device pixels; empty when it is gone or unknown.
    virtual QRect windowGeometry(const RunningApplication &application) = 0;
    // The class its window gives itself ("XTerm", "kitty"); empty when it gives none or is gone.
    virtual QString windowClass(const RunningApplication &application) = 0;
};

} // namespace quill
