// The service's date rule: ISO-8601 internet date-times, "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of a second, then "Z" or a signed "+hh:mm" offset. Nothing looser is accepted.
#pragma once

#include "platform/Json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quill {

// The instant (in UTC) or nothing when the text doesn't follow the rule.
std::optional<QDateTime> parseISO8601Date(const QString &text);

// UTC with "Z"; milliseconds only when there are any.
QString formatISO8601Date(const QDateTime &date);

// The date under key; a text that isn't a date fails with the reason
// "Cannot decode date string: " followed by the text.
QDateTime decodeISO8601Date(const JsonReader &json, const QString &key);
std::optional<QDateTime> decodeOptionalISO8601Date(const JsonReader &json, const QString &key);

} // namespace quill
