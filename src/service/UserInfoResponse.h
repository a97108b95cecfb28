// The signed-in user's account as the web service describes it, with the plan line and the
// trial countdown that the account tab shows.
#pragma once

#include "platform/Clock.h"
#include "platform/Json.h"

#include <QTimeZone>

#include <optional>

namespace quill {

struct UserInfoResponse
{
    QString userId;
    std::optional<QString> email;
    std::optional<QString> name;
    std::optional<QString> plan;
    std::optional<QString> planStatus; // compared without regard to case
    std::optional<QString> trialEnd; // ISO-8601 date-time text, read only by the trial computation

    bool operator==(const UserInfoResponse &) const = default;

    // "Unknown", "Trial", "Trial (3 days left)", "Pro Plan", "Canceled", "Past Due"...
    QString planDisplayName(const Clock &clock = Clock::system(),
                            const QTimeZone &zone = QTimeZone::systemTimeZone()) const;

    // Whole calendar days from now to the trial's end in the given zone, truncated toward
    // zero; nothing without a readable trialEnd.
    std::optional<int> trialDaysRemaining(const Clock &clock = Clock::system(),
                                          const QTimeZone &zone = QTimeZone::systemTimeZone()) const;

    QJsonObject toJsonObject() const;
    QByteArray toJson() const;
    static UserInfoResponse fromJson(const JsonReader &json);
    static UserInfoResponse fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

// The first letter of every whitespace-separated word in upper case, the rest in lower case.
QString capitalizedWords(const QString &text);

} // namespace quill
