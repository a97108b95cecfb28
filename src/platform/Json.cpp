/*
 * Reads JSON documents through JsonReader and builds compact JSON through JsonWriter. Every typed
 * getter goes through present(), which folds a missing key and null into nothing; the opt* forms
 * then check the JSON type and throw DecodingError, while the required forms turn nothing into a
 * missing-key error. A reader made for a nested object carries its parent's path, so an error deep
 * inside names the full dotted key, such as "a.b". JsonWriter keeps its entries as already encoded
 * bytes in insertion order, and toJson() joins them into one object.
 */
#include "platform/Json.h"

#include "platform/Clock.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace quill {

// what() becomes "keyPath: reason", for example "a.b: expected a string"; both parts are also kept
// apart for callers that need them separately.
DecodingError::DecodingError(QString keyPath, QString reason)
    : std::runtime_error(QStringLiteral("%1: %2").arg(keyPath, reason).toStdString())
    , m_keyPath(std::move(keyPath))
    , m_reason(std::move(reason))
{
}

QString DecodingError::description() const
{
    // Returns the already formatted "keyPath: reason" text, converted back from the std::string
    // held by the base class.
    return QString::fromStdString(what());
}

JsonReader::JsonReader(QJsonObject object, QString path)
    : m_object(std::move(object))
    , m_path(std::move(path))
{
}

JsonReader JsonReader::parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A parse failure has no key to name, so "$" stands for the whole document.
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("$"), error.errorString());
    if (!document.isObject())
        throw DecodingError(QStringLiteral("$"), QStringLiteral("expected an object"));
    return JsonReader(document.object());
}

QJsonArray JsonReader::parseArray(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("$"), error.errorString());
    // A top-level object is rejected here too, so callers get only arrays.
    if (!document.isArray())
        throw DecodingError(QStringLiteral("$"), QStringLiteral("expected an array"));
    return document.array();
}

QString JsonReader::keyPath(const QString &key) const
{
    // A top-level reader has an empty path, so "name" stays "name"; a reader opened at "settings"
    // gives "settings.name".
    return m_path.isEmpty() ? key : m_path + QLatin1Char('.') + key;
}

DecodingError JsonReader::missing(const QString &key) const
{
    return DecodingError(keyPath(key), QStringLiteral("required key is missing"));
}

DecodingError JsonReader::wrongType(const QString &key, const char *expected) const
{
    return DecodingError(keyPath(key), QStringLiteral("expected %1").arg(QLatin1String(expected)));
}

std::optional<QJsonValue> JsonReader::present(const QString &key) const
{
    const auto it = m_object.constFind(key);
    // Null and undefined count as absent, so an optional getter yields nothing and a required one
    // reports the key as missing rather than as the wrong type.
    if (it == m_object.constEnd() || it->isNull() || it->isUndefined())
        return std::nullopt;
    return *it;
}

bool JsonReader::has(const QString &key) const
{
    return present(key).has_value();
}

std::optional<QString> JsonReader::optString(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    // A present value of another type throws instead of reading as absent, so bad data is never
    // silently skipped.
    if (!value->isString())
        throw wrongType(key, "a string");
    return value->toString();
}

QString JsonReader::string(const QString &key) const
{
    if (auto value = optString(key))
        return *value;
    throw missing(key);
}

std::optional<bool> JsonReader::optBool(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isBool())
        throw wrongType(key, "a boolean");
    return value->toBool();
}

bool JsonReader::boolean(const QString &key) const
{
    if (auto value = optBool(key))
        return *value;
    throw missing(key);
}

std::optional<qint64> JsonReader::optInt(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isDouble())
        throw wrongType(key, "an integer");
    // JSON keeps every number as a double: 3.0 passes, while 3.5, infinity and anything above 2^53
    // fail as "an integer".
    const double number = value->toDouble();
    // 2^53: beyond it doubles no longer hold every integer.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        throw wrongType(key, "an integer");
    return static_cast<qint64>(number);
}

qint64 JsonReader::integer(const QString &key) const
{
    if (auto value = optInt(key))
        return *value;
    throw missing(key);
}

std::optional<double> JsonReader::optDouble(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isDouble())
        throw wrongType(key, "a number");
    return value->toDouble();
}

double JsonReader::number(const QString &key) const
{
    if (auto value = optDouble(key))
        return *value;
    throw missing(key);
}

QDateTime JsonReader::absoluteTime(const QString &key) const
{
    // The bounds are computed once; a value outside [1970-01-01, 3001-01-01) UTC throws instead of
    // producing a far-off date, and the negated test also rejects NaN.
    static const double earliest = toAbsoluteTime(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
    static const double latest = toAbsoluteTime(QDateTime(QDate(3001, 1, 1), QTime(0, 0), Qt::UTC));
    const double seconds = number(key);
    if (!(seconds >= earliest && seconds < latest))
        throw DecodingError(keyPath(key), QStringLiteral("date out of range"));
    return fromAbsoluteTime(seconds);
}

std::optional<QStringList> JsonReader::optStringList(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isArray())
        throw wrongType(key, "an array of strings");
    QStringList result;
    const QJsonArray array = value->toArray();
    result.reserve(array.size());
    for (const QJsonValue &element : array) {
        // A single non-string element rejects the whole list, and the error names the list's key,
        // not the element's index.
        if (!element.isString())
            throw wrongType(key, "an array of strings");
        result.append(element.toString());
    }
    return result;
}

QStringList JsonReader::stringList(const QString &key) const
{
    if (auto value = optStringList(key))
        return *value;
    throw missing(key);
}

std::optional<JsonReader> JsonReader::optObject(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isObject())
        throw wrongType(key, "an object");
    // The child reader's path extends this one's, so its errors read "parent.child".
    return JsonReader(value->toObject(), keyPath(key));
}

JsonReader JsonReader::objectAt(const QString &key) const
{
    if (auto value = optObject(key))
        return *value;
    throw missing(key);
}

std::optional<QJsonArray> JsonReader::optArray(const QString &key) const
{
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isArray())
        throw wrongType(key, "an array");
    return value->toArray();
}

QJsonArray JsonReader::array(const QString &key) const
{
    if (auto value = optArray(key))
        return *value;
    throw missing(key);
}

std::optional<QMap<QString, QStringList>> JsonReader::optStringListMap(const QString &key) const
{
    const auto inner = optObject(key);
    if (!inner)
        return std::nullopt;
    QMap<QString, QStringList> result;
    const QJsonObject &object = inner->object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A null list inside the map is a wrong type, not an absent entry.
        if (!it.value().isArray())
            throw DecodingError(inner->keyPath(it.key()), QStringLiteral("expected an array of strings"));
        // stringList() checks each element, so a bad element is reported under "map.entry".
        result.insert(it.key(), inner->stringList(it.key()));
    }
    return result;
}

namespace {

// A value in compact JSON, written by Qt's own writer so that strings and numbers come out as
// they do everywhere else.
QByteArray encodeValue(const QJsonValue &value)
{
    // Qt writes only arrays and objects as documents, so the value is wrapped in a one-element
    // array and the brackets are cut off: "x" becomes ["x"], then "x".
    const QByteArray wrapped = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return wrapped.sliced(1, wrapped.size() - 2);
}

} // namespace

JsonWriter &JsonWriter::setEncoded(const QString &key, QByteArray encoded)
{
    // Setting a key again replaces its value in place, so the key keeps its first position and
    // never appears twice.
    for (auto &entry : m_entries) {
        if (entry.first == key) {
            entry.second = std::move(encoded);
            return *this;
        }
    }
    m_entries.append({key, std::move(encoded)});
    return *this;
}

JsonWriter &JsonWriter::set(const QString &key, const QString &value) { return set(key, QJsonValue(value)); }

JsonWriter &JsonWriter::set(const QString &key, bool value) { return set(key, QJsonValue(value)); }

JsonWriter &JsonWriter::set(const QString &key, qint64 value) { return set(key, QJsonValue(value)); }

JsonWriter &JsonWriter::set(const QString &key, double value) { return set(key, QJsonValue(value)); }

JsonWriter &JsonWriter::set(const QString &key, const QStringList &value)
{
    return set(key, QJsonValue(QJsonArray::fromStringList(value)));
}

JsonWriter &JsonWriter::set(const QString &key, const QMap<QString, QStringList> &value)
{
    // A map's keys are sorted already.
    JsonWriter map;
    // QMap iterates keys in ascending order, and each list becomes an entry of a nested writer.
    for (auto it = value.constBegin(); it != value.constEnd(); ++it)
        map.set(it.key(), it.value());
    return set(key, map);
}

JsonWriter &JsonWriter::set(const QString &key, const QJsonValue &value) { return setEncoded(key, encodeValue(value)); }

JsonWriter &JsonWriter::set(const QString &key, const JsonWriter &value) { return setEncoded(key, value.toJson()); }

JsonWriter &JsonWriter::set(const QString &key, const QList<JsonWriter> &values)
{
    // Each writer is already encoded, so the elements are joined as text; an empty list gives
    // "[]".
    QByteArray encoded("[");
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            encoded += ',';
        encoded += values.at(i).toJson();
    }
    encoded += ']';
    return setEncoded(key, std::move(encoded));
}

// Round-trips through text; the QJsonObject that comes back orders its keys itself, so the
// writer's insertion order is lost.
QJsonObject JsonWriter::object() const { return QJsonDocument::fromJson(toJson()).object(); }

QByteArray JsonWriter::toJson() const
{
    QByteArray json("{");
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i > 0)
            json += ',';
        // Keys go through the same encoder as values, so quotes and control characters in them are
        // escaped.
        json += encodeValue(m_entries.at(i).first);
        json += ':';
        json += m_entries.at(i).second;
    }
    // A writer with no entries gives "{}".
    json += '}';
    return json;
}

} // namespace quill
