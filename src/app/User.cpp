/*
 * Converts a User to and from a JSON object with the keys userId, email and name; when reading,
 * only name may be absent.
 */
#include "app/User.h"

#include "platform/Json.h"

namespace quill {

User User::fromJson(const QJsonObject &object)
{
    const JsonReader reader(object);
    return {reader.string(QStringLiteral("userId")), reader.string(QStringLiteral("email")),
            reader.optString(QStringLiteral("name"))};
}

QJsonObject User::toJsonObject() const
{
    return JsonWriter()
        .set(QStringLiteral("userId"), userId)
        .set(QStringLiteral("email"), email)
        .set(QStringLiteral("name"), name)
        .object();
}

} // namespace quill
