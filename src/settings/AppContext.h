// The snapshot of the target application taken when a dictation starts.
#pragma once

#include "platform/Json.h"

#include <QDateTime>

#include <optional>

namespace quill {

struct AppContext
{
    QString bundleId;
    QString name;
    std::optional<QString> windowTitle;
    std::optional<QString> selectedText;
    std::optional<QString> clipboardText;
    std::optional<QString> currentURL;
    QDateTime timestamp;
    std::optional<QString> screenshotOCRText;

    bool operator==(const AppContext &) const = default;

    // The timestamp is written as absolute time (seconds since 2001-01-01 UTC).
    QJsonObject toJsonObject() const;
    static AppContext fromJson(const JsonReader &json);
};

} // namespace quill
