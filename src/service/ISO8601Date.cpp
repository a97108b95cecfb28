/*
 * Converts between internet date-time text and UTC QDateTime, and reads such dates from JSON. The
 * regex checks the form, QDate and QTime check the ranges, and subtracting the offset gives UTC.
 */
#include "service/ISO8601Date.h"

#include <QRegularExpression>

namespace quill {

namespace {

const QRegularExpression &internetDateTimePattern()
{
    // Built once; matching through a const pattern is safe from any thread.
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]+))?"
        "(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))$"));
    return pattern;
}

} // namespace

std::optional<QDateTime> parseISO8601Date(const QString &text)
{
    const QRegularExpressionMatch match = internetDateTimePattern().match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Milliseconds: the first three digits of the fraction, padded.
    const QString fraction = (match.captured(7) + QStringLiteral("000")).left(3);
    const QTime time(number(4), number(5), number(6), fraction.toInt());
    // Rejects values such as month 13, February 30, hour 24 or second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    qint64 offsetSeconds = 0;
    // Group 8 is the Z. Without it, the regex guarantees the sign and both offset groups.
    if (!match.hasCaptured(8)) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (match.capturedView(9) == QLatin1String("-") ? -1 : 1);
    }
    // Subtracting the offset gives UTC: 10:00+05:30 becomes 04:30Z.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString formatISO8601Date(const QDateTime &date)
{
    const QDateTime utc = date.toUTC();
    // Only milliseconds are kept, so a fraction of exactly .000 is left out.
    return utc.toString(utc.time().msec() == 0 ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")
                                               : QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

std::optional<QDateTime> decodeOptionalISO8601Date(const JsonReader &json, const QString &key)
{
    const auto text = json.optString(key);
    if (!text)
        return std::nullopt;
    if (auto date = parseISO8601Date(*text))
        return date;
    // A present text that does not parse throws with the key's path.
    throw DecodingError(json.keyPath(key), QStringLiteral("Cannot decode date string: ") + *text);
}

QDateTime decodeISO8601Date(const JsonReader &json, const QString &key)
{
    if (auto date = decodeOptionalISO8601Date(json, key))
        return *date;
    throw json.missing(key);
}

} // namespace quill
