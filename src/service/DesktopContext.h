// What the web service is told about the desktop when a dictation began.
#pragma once

#include "platform/Json.h"

#include <optional>

namespace quill {

struct DesktopContext
{
    std::optional<QString> app;
    std::optional<QString> windowTitle;
    std::optional<QString> url;
    std::optional<QString> selectedText;
    std::optional<QString> screenContent;
    std::optional<QString> clipboard;
    std::optional<QString> textBeforeCursor;

    bool operator==(const DesktopContext &) const = default;

    // Every field absent gives "{}".
    QJsonObject toJsonObject() const;
    QByteArray toJson() const;
    static DesktopContext fromJson(const JsonReader &json);
    static DesktopContext fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

} // namespace quill
