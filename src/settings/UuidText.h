// The stored form of identifiers: 36 characters, upper-case hexadecimal in groups 8-4-4-4-12.
#pragma once

#include "platform/Json.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace quill {

QString uuidText(const QUuid &uuid);

// Accepts either letter case; braces and other forms are not identifiers of ours.
std::optional<QUuid> uuidFromText(const QString &text);

// The identifier under key; throws DecodingError when it is missing or malformed.
QUuid readUuid(const JsonReader &json, const QString &key);

} // namespace quill
