// The account tab's plan line and trial countdown, against a fixed "now".
#include "service/ISO8601Date.h"
#include "service/UserInfoResponse.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// Durations in seconds for endIn(); a day is 86400.
constexpr qint64 hour = 3600;
constexpr qint64 day = 24 * hour;

// Fixes a clock and a time zone, so the relative trialEnd strings and the methods under test see
// the same instant.
class UserInfoResponseTest : public ::testing::Test
{
protected:
    // trialEnd as the service writes it, the given number of seconds from now.
    QString endIn(qint64 seconds) const { return formatISO8601Date(m_clock.now().addSecs(seconds)); }

    // Only the plan fields vary; the id and the other two fields play no part in the results
    // checked here.
    UserInfoResponse user(std::optional<QString> planStatus, std::optional<QString> plan = std::nullopt,
                          std::optional<QString> trialEnd = std::nullopt) const
    {
        return UserInfoResponse{QStringLiteral("u1"), std::nullopt, std::nullopt, plan, planStatus, trialEnd};
    }

    // Tests that need another instant move this clock with setNow() before building their
    // responses.
    ManualClock m_clock{QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC)};
    // In UTC every calendar day is 24 hours, so day counts equal whole 24-hour spans from the
    // clock.
    QTimeZone m_zone = QTimeZone::utc();
};

TEST_F(UserInfoResponseTest, PlanDisplayNames)
{
    struct Case
    {
        std::optional<QString> planStatus;
        std::optional<QString> plan;
        std::optional<QString> trialEnd;
        QString expected;
    };
    // Status is matched ignoring case; 3 days 12 hours shows "3 days left", 1 day 5 hours uses the
    // singular, any positive time under a day shows "less than 1 day", zero or past is "Expired",
    // and a missing or date-only trialEnd gives plain "Trial". The offset string is exactly ten
    // days and half a second after the clock. Active without a plan shows "Pro Plan", no status
    // shows "Unknown" even with a plan, and an unrecognised status appears with only its first
    // letter raised.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("pro"), std::nullopt, QStringLiteral("Unknown")},
        {QStringLiteral("TRIAL"), std::nullopt, endIn(3 * day + 12 * hour), QStringLiteral("Trial (3 days left)")},
        {QStringLiteral("trial"), std::nullopt, endIn(day + 5 * hour), QStringLiteral("Trial (1 day left)")},
        {QStringLiteral("trial"), std::nullopt, endIn(10 * hour), QStringLiteral("Trial (less than 1 day left)")},
        {QStringLiteral("trial"), std::nullopt, endIn(1), QStringLiteral("Trial (less than 1 day left)")},
        {QStringLiteral("trial"), std::nullopt, endIn(0), QStringLiteral("Trial Expired")},
        {QStringLiteral("trial"), std::nullopt, endIn(-10 * hour), QStringLiteral("Trial Expired")},
        {QStringLiteral("trial"), std::nullopt, endIn(-3 * day), QStringLiteral("Trial Expired")},
        {QStringLiteral("trial"), std::nullopt, std::nullopt, QStringLiteral("Trial")},
        {QStringLiteral("trial"), std::nullopt, QStringLiteral("2024-05-04"), QStringLiteral("Trial")},
        {QStringLiteral("Trial"), std::nullopt, QStringLiteral("2024-05-11T11:30:00.500+02:00"), QStringLiteral("Trial (10 days left)")},
        {QStringLiteral("active"), std::nullopt, std::nullopt, QStringLiteral("Pro Plan")},
        {QStringLiteral("Active"), QStringLiteral("TEAM PLUS"), std::nullopt, QStringLiteral("Team Plus Plan")},
        {QStringLiteral("active"), QStringLiteral("pro"), std::nullopt, QStringLiteral("Pro Plan")},
        {QStringLiteral("Cancelled"), QStringLiteral("pro"), std::nullopt, QStringLiteral("Canceled")},
        {QStringLiteral("canceled"), std::nullopt, std::nullopt, QStringLiteral("Canceled")},
        {QStringLiteral("PAST_DUE"), std::nullopt, std::nullopt, QStringLiteral("Past Due")},
        {QStringLiteral("PAUSED"), std::nullopt, std::nullopt, QStringLiteral("Paused")},
        {QStringLiteral("on HOLD"), std::nullopt, std::nullopt, QStringLiteral("On Hold")},
        {QStringLiteral("unpaid_invoice"), std::nullopt, std::nullopt, QStringLiteral("Unpaid_invoice")},
    };
    for (const Case &c : cases) {
        // The table has no case names, so status and trialEnd label a failure.
        SCOPED_TRACE(c.planStatus.value_or(QStringLiteral("<none>")).toStdString() + " "
                     + c.trialEnd.value_or(QString()).toStdString());
        EXPECT_EQ(user(c.planStatus, c.plan, c.trialEnd).planDisplayName(m_clock, m_zone), c.expected);
    }
}

// Days are truncated, not rounded: 3 days minus one second gives 2, and 10 hours either side of
// the clock both give 0. The three fixed strings are exactly two days after the clock, the same
// instant with a +02:00 offset, and one second short of it; a date with no time gives nullopt.
TEST_F(UserInfoResponseTest, TrialDaysAreWholeCalendarDaysTruncated)
{
    struct Case
    {
        std::optional<QString> trialEnd;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {endIn(3 * day + 12 * hour), 3},
        {endIn(3 * day - 1), 2},
        {endIn(day), 1},
        {endIn(10 * hour), 0},
        {endIn(-10 * hour), 0},
        {endIn(-day - hour), -1},
        {QStringLiteral("2024-05-03T09:30:00.000Z"), 2},
        {QStringLiteral("2024-05-03T11:30:00+02:00"), 2},
        {QStringLiteral("2024-05-03T09:29:59-00:00"), 1},
        {QStringLiteral("2024-05-03"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trialEnd.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(user(QStringLiteral("trial"), std::nullopt, c.trialEnd).trialDaysRemaining(m_clock, m_zone), c.expected);
    }
}

TEST_F(UserInfoResponseTest, DaysFollowTheLocalCalendarAcrossDaylightSaving)
{
    const QTimeZone berlin("Europe/Berlin");
    // The expectations need the zone's real transition rules, so the test is skipped when the zone
    // cannot be loaded.
    if (!berlin.isValid())
        GTEST_SKIP() << "no time-zone data";
    // Clocks go forward on 31 March 2024: noon to noon is one day of 23 hours.
    m_clock.setNow(QDateTime(QDate(2024, 3, 30), QTime(12, 0), berlin));
    // The end is the next day's noon in Berlin, only 23 hours after the clock.
    const UserInfoResponse trial = user(QStringLiteral("trial"), std::nullopt, QStringLiteral("2024-03-31T12:00:00+02:00"));
    // Counted in Berlin's calendar, the 23 hours span one whole day.
    EXPECT_EQ(trial.trialDaysRemaining(m_clock, berlin), 1);
    EXPECT_EQ(trial.planDisplayName(m_clock, berlin), QStringLiteral("Trial (1 day left)"));
    // The same instants counted in UTC fall short of 24 hours, so 0.
    EXPECT_EQ(trial.trialDaysRemaining(m_clock, QTimeZone::utc()), 0);
}

} // namespace
} // namespace quill
