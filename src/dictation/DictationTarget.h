// The application that takes a dictation's text, as it was when the shortcut was pressed.
#pragma once

#include "platform/RunningApplication.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quill {

struct DictationTarget
{
    RunningApplication app;
    // The application's identifier, "" when it has none: nothing is then kept per application.
    QString bundleId;
    // Never filled: the window title of a dictation comes from its desktop context.
    std::optional<QString> windowTitle;
    QDateTime capturedAt;

    static DictationTarget capture(const RunningApplication &app, const QDateTime &now)
    {
        return {app, app.identifier, std::nullopt, now};
    }

    bool operator==(const DictationTarget &) const = default;
};

} // namespace quill
