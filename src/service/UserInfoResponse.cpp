/*
 * Turns the account the service describes into the plan line and trial countdown the account tab
 * shows, and converts it to and from JSON. Both trial computations parse trialEnd, convert now and
 * the end into the given zone, and count whole calendar days there. planDisplayName picks its text
 * from the status, which it lowers once. It uses that day count for trials and capitalizedWords
 * for plan names and unrecognised statuses.
 */
#include "service/UserInfoResponse.h"

#include "service/ISO8601Date.h"

namespace quill {

namespace {

// Whole calendar days, so that a day across a daylight-saving change still counts as one.
int wholeCalendarDays(const QDateTime &fromInstant, const QDateTime &toInstant, const QTimeZone &zone)
{
    const QDateTime from = fromInstant.toTimeZone(zone);
    const QDateTime to = toInstant.toTimeZone(zone);
    // The date difference counts the day boundaries crossed. If adding that many days to the start
    // overshoots the end time, the last day is incomplete, so the count drops by one (truncation
    // toward zero). Example: from the 1st at 10:00 to the 4th at 09:00 the dates differ by 3, but
    // the 4th at 10:00 is after the end, so the result is 2. The negative branch mirrors this for
    // an end in the past.
    qint64 days = from.date().daysTo(to.date());
    if (days > 0 && from.addDays(days) > to)
        --days;
    else if (days < 0 && from.addDays(days) < to)
        ++days;
    return static_cast<int>(days);
}

} // namespace

QString capitalizedWords(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool atWordStart = true;
    for (qsizetype i = 0; i < text.size();) {
        // One code point at a time, so that letters outside the basic plane change case too.
        const qsizetype length = (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QString codePoint = text.mid(i, length);
        // Whitespace is copied as it is and makes the next code point a word start. Any other code
        // point is upper-cased at a word start and lower-cased elsewhere, so "PRO  plan" becomes
        // "Pro  Plan" and "past_due" becomes "Past_due".
        if (codePoint.at(0).isSpace()) {
            result += codePoint;
            atWordStart = true;
        } else {
            result += atWordStart ? codePoint.toUpper() : codePoint.toLower();
            atWordStart = false;
        }
        i += length;
    }
    return result;
}

std::optional<int> UserInfoResponse::trialDaysRemaining(const Clock &clock, const QTimeZone &zone) const
{
    if (!trialEnd)
        return std::nullopt;
    // A trialEnd that does not parse gives nothing, the same as a missing one.
    const auto end = parseISO8601Date(*trialEnd);
    if (!end)
        return std::nullopt;
    return wholeCalendarDays(clock.now(), *end, zone);
}

QString UserInfoResponse::planDisplayName(const Clock &clock, const QTimeZone &zone) const
{
    if (!planStatus)
        return QStringLiteral("Unknown");
    // Lowering once makes every comparison below case-insensitive. A status that matches none of
    // them falls through to capitalizedWords, so "ON_HOLD" is shown as "On_hold".
    const QString status = planStatus->toLower();
    if (status == QLatin1String("trial")) {
        // A trial with no readable end still shows plain "Trial" instead of a count.
        const auto end = trialEnd ? parseISO8601Date(*trialEnd) : std::nullopt;
        if (!end)
            return QStringLiteral("Trial");
        const QDateTime now = clock.now();
        const int days = wholeCalendarDays(now, *end, zone);
        if (days <= 0) {
            // Days are truncated, so 0 also covers an end later today: only an end that has
            // passed is an expired trial.
            return *end <= now ? QStringLiteral("Trial Expired") : QStringLiteral("Trial (less than 1 day left)");
        }
        // One day gets the singular wording; counts of 2 and more use the plural form below.
        if (days == 1)
            return QStringLiteral("Trial (1 day left)");
        return QStringLiteral("Trial (%1 days left)").arg(days);
    }
    // An active plan is shown by its name in capitalized words plus " Plan", or as "Pro Plan" when
    // the service sent no plan name.
    if (status == QLatin1String("active"))
        return (plan ? capitalizedWords(*plan) : QStringLiteral("Pro")) + QStringLiteral(" Plan");
    if (status == QLatin1String("canceled") || status == QLatin1String("cancelled"))
        return QStringLiteral("Canceled");
    if (status == QLatin1String("past_due"))
        return QStringLiteral("Past Due");
    return capitalizedWords(status);
}

QJsonObject UserInfoResponse::toJsonObject() const
{
    JsonWriter w;
    w.set(QStringLiteral("userId"), userId)
        .set(QStringLiteral("email"), email)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("plan"), plan)
        .set(QStringLiteral("planStatus"), planStatus)
        .set(QStringLiteral("trialEnd"), trialEnd);
    return w.object();
}

QByteArray UserInfoResponse::toJson() const
{
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

UserInfoResponse UserInfoResponse::fromJson(const JsonReader &json)
{
    UserInfoResponse u;
    // Only userId is read with string(); every other field goes through optString, so only those
    // can come back absent.
    u.userId = json.string(QStringLiteral("userId"));
    u.email = json.optString(QStringLiteral("email"));
    u.name = json.optString(QStringLiteral("name"));
    u.plan = json.optString(QStringLiteral("plan"));
    u.planStatus = json.optString(QStringLiteral("planStatus"));
    u.trialEnd = json.optString(QStringLiteral("trialEnd"));
    return u;
}

} // namespace quill
