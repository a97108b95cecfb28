// The signed-in user, as the application state holds it.
#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace quill {

struct User
{
    QString userId;
    QString email;
    std::optional<QString> name;

    // Throws DecodingError when "userId" or "email" is missing or not text.
    static User fromJson(const QJsonObject &object);
    QJsonObject toJsonObject() const;

    bool operator==(const User &) const = default;
};

} // namespace quill
