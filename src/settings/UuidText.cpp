#include "settings/UuidText.h"

namespace quill {

QString uuidText(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> uuidFromText(const QString &text)
{
    if (text.size() != 36)
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(text);
    // fromString answers the nil identifier for malformed text, so that one is checked by its spelling.
    if (uuid.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return uuid;
}

QUuid readUuid(const JsonReader &json, const QString &key)
{
    const QString text = json.string(key);
    if (auto uuid = uuidFromText(text))
        return *uuid;
    throw DecodingError(json.keyPath(key), QStringLiteral("expected a UUID"));
}

} // namespace quill
