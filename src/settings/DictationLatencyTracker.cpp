/*
 * Keeps one dictation session's identifier, start time, per-stage timings and named parts, and
 * prints them as a summary. startSession replaces all of that state, and endSession or reset
 * clears it. Stage marks and parts record nothing in release builds, where only the identifier and
 * metadata live. logSummary prints only while an identifier exists, reading the timings and parts
 * gathered since startSession.
 */
#include "settings/DictationLatencyTracker.h"

#include "settings/DebugLog.h"

#include <QStringList>
#include <QUuid>

namespace quill {

std::optional<double> PhaseTiming::duration() const
{
    if (!endTime)
        return std::nullopt;
    // Times are in seconds, which logSummary turns into milliseconds: start 10.0 and end 10.25
    // give 0.25, printed as "250.0 ms".
    return *endTime - startTime;
}

DictationLatencyTracker::DictationLatencyTracker(Clock &clock)
    : m_clock(clock)
{
}

DictationLatencyTracker &DictationLatencyTracker::shared()
{
    static DictationLatencyTracker tracker;
    return tracker;
}

QString DictationLatencyTracker::startSession()
{
    // The first 8 characters of a braceless UUID are its first group of hex digits, so no hyphen
    // gets in.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
    m_currentSessionId = id;
    m_sessionStartTime = m_clock.absoluteNow();
    m_phaseTimings.clear();
    m_phaseDetails.clear();
    m_metadata = SessionMetadataBuilder {};
    return id;
}

void DictationLatencyTracker::endSession()
{
    // With no session this does nothing; reset clears unconditionally.
    if (isSessionActive())
        reset();
}

void DictationLatencyTracker::reset()
{
    m_currentSessionId.reset();
    m_sessionStartTime.reset();
    m_phaseTimings.clear();
    m_phaseDetails.clear();
    m_metadata = SessionMetadataBuilder {};
}

void DictationLatencyTracker::beginPhase([[maybe_unused]] DictationPhase phase)
{
#ifndef NDEBUG
    // A second begin of the same stage replaces the first, restarting it with no end.
    m_phaseTimings.insert(phase, PhaseTiming {phase, m_clock.absoluteNow(), std::nullopt});
#endif
}

void DictationLatencyTracker::endPhase([[maybe_unused]] DictationPhase phase)
{
#ifndef NDEBUG
    const double now = m_clock.absoluteNow();
    auto it = m_phaseTimings.find(phase);
    // An end with no begin counts the stage from the session start, or as zero long when no
    // session has started; an already ended stage keeps its first end.
    if (it == m_phaseTimings.end())
        m_phaseTimings.insert(phase, PhaseTiming {phase, m_sessionStartTime.value_or(now), now});
    else if (!it->endTime)
        it->endTime = now;
#endif
}

void DictationLatencyTracker::addDetail([[maybe_unused]] DictationPhase phase, [[maybe_unused]] const QString &name,
                                        [[maybe_unused]] double seconds)
{
#ifndef NDEBUG
    if (isSessionActive())
        m_phaseDetails[phase].append({name, seconds});
#endif
}

void DictationLatencyTracker::logSummary() const
{
#ifndef NDEBUG
    // Without a session nothing is printed, even if marks were recorded.
    if (!m_currentSessionId)
        return;
    debugLog(QStringLiteral("⏱️ Session %1 outcome=%2").arg(*m_currentSessionId, m_metadata.outcome));
    // Stages print in declaration order, and unmarked ones are skipped; a begun but unended stage
    // shows "running".
    for (const DictationPhase phase : allCases<DictationPhase>()) {
        const auto it = m_phaseTimings.constFind(phase);
        if (it == m_phaseTimings.constEnd())
            continue;
        const auto seconds = it->duration();
        QStringList details;
        for (const auto &[name, partSeconds] : m_phaseDetails.value(phase))
            details.append(QStringLiteral("%1 %2 ms").arg(name).arg(partSeconds * 1000.0, 0, 'f', 1));
        debugLog(
            QStringLiteral("⏱️   %1: %2%3")
                .arg(toRaw(phase),
                     seconds ? QStringLiteral("%1 ms").arg(*seconds * 1000.0, 0, 'f', 1) : QStringLiteral("running"),
                     details.isEmpty() ? QString()
                                       : QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')')));
    }
#endif
}

} // namespace quill
