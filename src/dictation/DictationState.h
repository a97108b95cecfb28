// The state of one dictation as the HUD shows it, and the errors it can end in.
#pragma once

#include <QString>

#include <optional>

namespace quill {

struct DictationError
{
    enum class Kind {
        rateLimitExceeded,
        emptyTranscript,
        transcriptionFailed,
        generationFailed,
        insertionFailed,
        permissionDenied,
        modelNotDownloaded,
        modelDownloading,
        // The microphone or its sound server went away before anything was recorded.
        microphoneStopped,
        // A dictation couldn't start: the sound server has no input device, or there is no sound
        // server to ask (not running, or not answering).
        noMicrophone,
        soundServerUnavailable,
    };

    Kind kind = Kind::transcriptionFailed;
    // Only for rateLimitExceeded: where the service says the plan can be upgraded.
    std::optional<QString> upgradeURL;
    // Only for insertionFailed: why the text stayed out, in a line the user can act on, where
    // that is known (the clipboard's program doesn't answer…).
    std::optional<QString> why;

    static DictationError rateLimitExceeded(std::optional<QString> upgradeURL = std::nullopt)
    {
        return {Kind::rateLimitExceeded, std::move(upgradeURL), {}};
    }
    static DictationError emptyTranscript() { return {Kind::emptyTranscript, {}, {}}; }
    static DictationError transcriptionFailed() { return {Kind::transcriptionFailed, {}, {}}; }
    static DictationError generationFailed() { return {Kind::generationFailed, {}, {}}; }
    static DictationError insertionFailed(std::optional<QString> why = std::nullopt)
    {
        return {Kind::insertionFailed, {}, std::move(why)};
    }
    static DictationError permissionDenied() { return {Kind::permissionDenied, {}, {}}; }
    static DictationError modelNotDownloaded() { return {Kind::modelNotDownloaded, {}, {}}; }
    static DictationError modelDownloading() { return {Kind::modelDownloading, {}, {}}; }
    static DictationError microphoneStopped() { return {Kind::microphoneStopped, {}, {}}; }
    static DictationError noMicrophone() { return {Kind::noMicrophone, {}, {}}; }
    static DictationError soundServerUnavailable() { return {Kind::soundServerUnavailable, {}, {}}; }

    bool operator==(const DictationError &) const = default;
};

struct DictationState
{
    // waitingForMicrophone: started, but the microphone doesn't capture yet; listening follows
    // once it does. transcribed: a recording kept in History was transcribed again; its text
    // went into History, not into a window.
    enum class Kind {
        idle,
        waitingForMicrophone,
        listening,
        processing,
        previewing,
        inserting,
        inserted,
        transcribed,
        error,
        cancelled
    };

    Kind kind = Kind::idle;
    // The previewed text; empty in every other case.
    QString text;
    // Present exactly for error.
    std::optional<DictationError> error;

    static DictationState idle() { return {Kind::idle, {}, {}}; }
    static DictationState waitingForMicrophone() { return {Kind::waitingForMicrophone, {}, {}}; }
    static DictationState listening() { return {Kind::listening, {}, {}}; }
    static DictationState processing() { return {Kind::processing, {}, {}}; }
    static DictationState previewing(QString text) { return {Kind::previewing, std::move(text), {}}; }
    static DictationState inserting() { return {Kind::inserting, {}, {}}; }
    static DictationState inserted() { return {Kind::inserted, {}, {}}; }
    static DictationState transcribed() { return {Kind::transcribed, {}, {}}; }
    static DictationState failed(DictationError error) { return {Kind::error, {}, std::move(error)}; }
    static DictationState cancelled() { return {Kind::cancelled, {}, {}}; }

    bool is(Kind other) const { return kind == other; }
    bool operator==(const DictationState &) const = default;
};

// For diagnostics: "previewing(12 chars)", "error(rateLimitExceeded)"; never the text itself.
QString describe(const DictationState &state);
QString describe(DictationError::Kind kind);

} // namespace quill
