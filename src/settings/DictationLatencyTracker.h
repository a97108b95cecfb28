// Per-dictation session identifier and, in debug builds, stage timings for diagnostics.
// Nothing reads these values to decide anything; in release builds the marks record nothing.
#pragma once

#include "platform/Clock.h"
#include "platform/EnumTraits.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace quill {

enum class DictationPhase {
    hotkeyDetection,
    hudInitialization,
    recordingStart,
    recording,
    recordingFinalize,
    transcription,
    contextCollection,
    hintGeneration,
    ocrPreprocessing,
    apiGeneration,
    apiFirstChunk,
    textInsertion,
    firstTextInsertion,
};

template<> struct EnumTraits<DictationPhase>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<DictationPhase, std::string_view>, 13> values {{
        {DictationPhase::hotkeyDetection, "hotkey_detection"},
        {DictationPhase::hudInitialization, "hud_initialization"},
        {DictationPhase::recordingStart, "recording_start"},
        {DictationPhase::recording, "recording"},
        {DictationPhase::recordingFinalize, "recording_finalize"},
        {DictationPhase::transcription, "transcription"},
        {DictationPhase::contextCollection, "context_collection"},
        {DictationPhase::hintGeneration, "hint_generation"},
        {DictationPhase::ocrPreprocessing, "ocr_preprocessing"},
        {DictationPhase::apiGeneration, "api_generation"},
        {DictationPhase::apiFirstChunk, "api_first_chunk"},
        {DictationPhase::textInsertion, "text_insertion"},
        {DictationPhase::firstTextInsertion, "first_text_insertion"},
    }};
};

struct PhaseTiming
{
    DictationPhase phase;
    double startTime = 0; // absolute time
    std::optional<double> endTime;

    std::optional<double> duration() const;
    bool operator==(const PhaseTiming &) const = default;
};

class DictationLatencyTracker
{
public:
    struct SessionMetadataBuilder
    {
        std::optional<QString> targetApp;
        std::optional<QString> transcriptionService;
        std::optional<qint64> audioSampleCount;
        std::optional<qint64> transcriptLength;
        std::optional<qint64> generatedTextLength;
        std::optional<QString> rewriteMode;
        std::optional<qint64> hintTermCount;
        std::optional<bool> hintApplied;
        QString outcome = QStringLiteral("unknown");

        bool operator==(const SessionMetadataBuilder &) const = default;
    };

    explicit DictationLatencyTracker(Clock &clock = Clock::system());

    static DictationLatencyTracker &shared();

    // A new session with an 8-hex-digit identifier; replaces any active one.
    QString startSession();
    // Ends the active session, if any.
    void endSession();
    void reset();

    // Stage marks: debug builds only.
    void beginPhase(DictationPhase phase);
    void endPhase(DictationPhase phase);
    // A named part of a stage's time, printed with it; debug builds only, and only while a
    // session is active.
    void addDetail(DictationPhase phase, const QString &name, double seconds);
    // Prints the session's stage durations and summary (debug builds only).
    void logSummary() const;

    const std::optional<QString> &currentSessionId() const { return m_currentSessionId; }
    const std::optional<double> &sessionStartTime() const { return m_sessionStartTime; }
    const QHash<DictationPhase, PhaseTiming> &phaseTimings() const { return m_phaseTimings; }
    // The parts added to each stage, in the order they came.
    const QHash<DictationPhase, QList<std::pair<QString, double>>> &phaseDetails() const { return m_phaseDetails; }
    SessionMetadataBuilder &metadata() { return m_metadata; }
    const SessionMetadataBuilder &metadata() const { return m_metadata; }
    bool isSessionActive() const { return m_currentSessionId.has_value(); }

private:
    Clock &m_clock;
    std::optional<QString> m_currentSessionId;
    std::optional<double> m_sessionStartTime;
    QHash<DictationPhase, PhaseTiming> m_phaseTimings;
    SessionMetadataBuilder m_metadata;
    QHash<DictationPhase, QList<std::pair<QString, double>>> m_phaseDetails;
};

} // namespace quill
