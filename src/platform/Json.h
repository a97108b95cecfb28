// Strict JSON reading and writing for stored documents and service replies.
// Reading: null counts as absent, a wrong JSON type or an unknown enumeration string fails
// the whole document (DecodingError naming the key), unknown keys are ignored.
// Writing: absent optionals are left out.
#pragma once

#include "platform/EnumTraits.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace quill {

class DecodingError : public std::runtime_error
{
public:
    DecodingError(QString keyPath, QString reason);

    const QString &keyPath() const { return m_keyPath; }
    const QString &reason() const { return m_reason; }
    QString description() const;

private:
    QString m_keyPath;
    QString m_reason;
};

class JsonReader
{
public:
    explicit JsonReader(QJsonObject object, QString path = {});

    // Parses a document whose top level must be an object.
    static JsonReader parse(const QByteArray &json);
    // Parses a document whose top level must be an array.
    static QJsonArray parseArray(const QByteArray &json);

    const QJsonObject &object() const { return m_object; }
    const QString &path() const { return m_path; }

    // Present and not null.
    bool has(const QString &key) const;

    std::optional<QString> optString(const QString &key) const;
    QString string(const QString &key) const;
    QString string(const QString &key, const QString &fallback) const { return optString(key).value_or(fallback); }

    std::optional<bool> optBool(const QString &key) const;
    bool boolean(const QString &key) const;
    bool boolean(const QString &key, bool fallback) const { return optBool(key).value_or(fallback); }

    // Integers must be whole numbers within range.
    std::optional<qint64> optInt(const QString &key) const;
    qint64 integer(const QString &key) const;

    std::optional<double> optDouble(const QString &key) const;
    double number(const QString &key) const;

    std::optional<QStringList> optStringList(const QString &key) const;
    QStringList stringList(const QString &key) const;

    std::optional<JsonReader> optObject(const QString &key) const;
    JsonReader objectAt(const QString &key) const;

    std::optional<QJsonArray> optArray(const QString &key) const;
    QJsonArray array(const QString &key) const;

    // A JSON object of string arrays.
    std::optional<QMap<QString, QStringList>> optStringListMap(const QString &key) const;

    template<StringEnum E>
    std::optional<E> optEnum(const QString &key) const
    {
        const auto raw = optString(key);
        if (!raw)
            return std::nullopt;
        if (auto value = fromRaw<E>(*raw))
            return value;
        throw DecodingError(keyPath(key), QStringLiteral("unknown value \"%1\"").arg(*raw));
    }

    template<StringEnum E>
    E enumValue(const QString &key) const
    {
        if (auto value = optEnum<E>(key))
            return *value;
        throw missing(key);
    }

    // Decodes every element of an array of objects.
    template<typename T>
    QList<T> objectList(const QString &key, const std::function<T(const JsonReader &)> &decode) const
    {
        return decodeObjects<T>(array(key), keyPath(key), decode);
    }

    template<typename T>
    static QList<T> decodeObjects(const QJsonArray &array, const QString &path,
                                  const std::function<T(const JsonReader &)> &decode)
    {
        QList<T> result;
        result.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QString elementPath = QStringLiteral("%1[%2]").arg(path).arg(i);
            if (!array.at(i).isObject())
                throw DecodingError(elementPath, QStringLiteral("expected an object"));
            result.append(decode(JsonReader(array.at(i).toObject(), elementPath)));
        }
        return result;
    }

    QString keyPath(const QString &key) const;
    DecodingError missing(const QString &key) const;
    DecodingError wrongType(const QString &key, const char *expected) const;

private:
    // The value under key, or nothing when absent or null.
    std::optional<QJsonValue> present(const QString &key) const;

    QJsonObject m_object;
    QString m_path;
};

// The items' toJsonObject(), in order.
template<typename T>
QJsonArray toJsonArray(const QList<T> &items)
{
    QJsonArray array;
    for (const T &item : items)
        array.append(item.toJsonObject());
    return array;
}

class JsonWriter
{
public:
    JsonWriter &set(const QString &key, const QString &value);
    JsonWriter &set(const QString &key, const char *value) { return set(key, QString::fromUtf8(value)); }
    JsonWriter &set(const QString &key, bool value);
    JsonWriter &set(const QString &key, int value) { return set(key, static_cast<qint64>(value)); }
    JsonWriter &set(const QString &key, qint64 value);
    JsonWriter &set(const QString &key, double value);
    JsonWriter &set(const QString &key, const QStringList &value);
    JsonWriter &set(const QString &key, const QMap<QString, QStringList> &value);
    JsonWriter &set(const QString &key, const QJsonValue &value);
    JsonWriter &set(const QString &key, const QJsonObject &value) { return set(key, QJsonValue(value)); }
    JsonWriter &set(const QString &key, const QJsonArray &value) { return set(key, QJsonValue(value)); }

    template<StringEnum E>
    JsonWriter &set(const QString &key, E value)
    {
        return set(key, toRaw(value));
    }

    // An absent optional is left out, never written as null.
    template<typename T>
    JsonWriter &set(const QString &key, const std::optional<T> &value)
    {
        if (value)
            set(key, *value);
        return *this;
    }

    // An array of the items' toJsonObject().
    template<typename T>
    JsonWriter &setObjects(const QString &key, const QList<T> &items)
    {
        return set(key, toJsonArray(items));
    }

    const QJsonObject &object() const { return m_object; }
    QByteArray toJson() const; // compact

private:
    QJsonObject m_object;
};

} // namespace quill
