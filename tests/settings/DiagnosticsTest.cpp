/*
 * Tests three diagnostics pieces: a logging call built as in a release build must not evaluate its
 * argument, Logger must pass level, category, subsystem and message to a fake system log, and
 * DictationLatencyTracker must handle its session lifecycle, driven by a ManualClock. It also
 * checks DictationPhase's raw names. The only shared state is the evaluation counter, which is
 * reset before use.
 */
#include "settings/DictationLatencyTracker.h"
#include "settings/Logger.h"
#include "support/FakeSystemLog.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace quill;

namespace {
// Counts calls to countEvaluation; a release-build log that evaluated its argument would leave
// this above zero.
int evaluations = 0;
int countEvaluation()
{
    return ++evaluations;
}
} // namespace

// Defined in ReleaseDebugLog.cpp, which is compiled as in a release build.
void logInReleaseBuild(int (*argument)());

TEST(DebugLog, ReleaseBuildsDoNotEvaluateArguments)
{
    // Reset first, so that a count left by an earlier run in the same process cannot hide or fake
    // an evaluation.
    evaluations = 0;
    logInReleaseBuild(&countEvaluation);
    EXPECT_EQ(evaluations, 0);
}

TEST(Logger, GeneralWritesWithSubsystemAndCategory)
{
    test::FakeSystemLog log;
    Logger logger(log, logSubsystem(), LogCategory::general);
    logger.error(QStringLiteral("export failed"));
    ASSERT_EQ(log.entries.size(), 1);
    EXPECT_EQ(log.entries[0].level, SystemLog::Level::Error);
    EXPECT_EQ(log.entries[0].category, QStringLiteral("General"));
    EXPECT_EQ(log.entries[0].message, QStringLiteral("export failed"));
    // The test executable has no desktop-entry identifier.
    EXPECT_EQ(log.entries[0].subsystem, QStringLiteral("com.quillbend.mac"));
    EXPECT_EQ(Logger::general().category(), QStringLiteral("General"));
    EXPECT_EQ(LogCategory::all().size(), 10);
    EXPECT_EQ(LogCategory::all().first(), QStringLiteral("General"));
    EXPECT_EQ(LogCategory::all().last(), QStringLiteral("Context"));
}

TEST(DictationLatencyTracker, SessionIdentifiersAreFreshLowerHex)
{
    ManualClock clock;
    DictationLatencyTracker tracker(clock);
    const QRegularExpression hex8(QStringLiteral("^[0-9a-f]{8}$"));
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = tracker.startSession();
        EXPECT_TRUE(hex8.match(id).hasMatch()) << id.toStdString();
        EXPECT_EQ(tracker.currentSessionId(), id);
        seen.insert(id);
    }
    // Up to four repeats among the 50 identifiers are tolerated, so the test does not demand that
    // no two ever collide.
    EXPECT_GT(seen.size(), 45);
    // The clock never advanced in the loop, so the last session's start equals the clock's current
    // time.
    EXPECT_EQ(tracker.sessionStartTime(), clock.absoluteNow());
}

TEST(DictationLatencyTracker, EndAndResetClearTheSession)
{
    ManualClock clock;
    DictationLatencyTracker tracker(clock);

    tracker.endSession(); // no session: nothing changes
    EXPECT_FALSE(tracker.isSessionActive());

    // Runs the same filled session twice, so endSession and reset are each shown to clear the id,
    // start time, timings and metadata.
    for (const bool useEnd : {true, false}) {
        tracker.startSession();
        tracker.beginPhase(DictationPhase::recording);
        clock.advance(1.5);
        tracker.endPhase(DictationPhase::recording);
        tracker.metadata().outcome = QStringLiteral("inserted");
        tracker.metadata().hintTermCount = 3;
#ifndef NDEBUG
        // Compiled only without NDEBUG; 1.5 is the clock advance made between beginPhase and
        // endPhase.
        ASSERT_EQ(tracker.phaseTimings().value(DictationPhase::recording).duration(), 1.5);
#endif
        if (useEnd)
            tracker.endSession();
        else
            tracker.reset();
        EXPECT_EQ(tracker.currentSessionId(), std::nullopt);
        EXPECT_EQ(tracker.sessionStartTime(), std::nullopt);
        EXPECT_TRUE(tracker.phaseTimings().isEmpty());
        EXPECT_EQ(tracker.metadata(), DictationLatencyTracker::SessionMetadataBuilder{});
        // A cleared builder equals a default one, whose outcome is "unknown".
        EXPECT_EQ(tracker.metadata().outcome, QStringLiteral("unknown"));
    }

    // A new session replaces the old one and starts clean.
    tracker.startSession();
    tracker.metadata().outcome = QStringLiteral("cancelled");
    // Starting again without ending drops the "cancelled" outcome set on the previous session.
    tracker.startSession();
    EXPECT_EQ(tracker.metadata().outcome, QStringLiteral("unknown"));
}

TEST(DictationPhase, RawValuesInOrder)
{
    const auto phases = allCases<DictationPhase>();
    ASSERT_EQ(phases.size(), 13);
    EXPECT_EQ(toRaw(phases.first()), QStringLiteral("hotkey_detection"));
    EXPECT_EQ(toRaw(phases.last()), QStringLiteral("first_text_insertion"));
    EXPECT_EQ(fromRaw<DictationPhase>(QStringLiteral("api_first_chunk")), DictationPhase::apiFirstChunk);
    // Only the snake_case raw name is accepted; the camelCase case name gives nullopt.
    EXPECT_EQ(fromRaw<DictationPhase>(QStringLiteral("apiFirstChunk")), std::nullopt);
}
