// The dictation service's error codes, and their lenient reading from JSON.
#pragma once

#include "platform/EnumTraits.h"
#include "platform/Json.h"

namespace quill {

enum class DictationErrorCode {
    transcriptionFailed,
    transcriptionTimeout,
    llmFailed,
    llmTimeout,
    audioFormatInvalid,
    audioTooLong,
    serverError,
    unknown,
};

template<>
struct EnumTraits<DictationErrorCode>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<DictationErrorCode, std::string_view>, 8> values{{
        {DictationErrorCode::transcriptionFailed, "TRANSCRIPTION_FAILED"},
        {DictationErrorCode::transcriptionTimeout, "TRANSCRIPTION_TIMEOUT"},
        {DictationErrorCode::llmFailed, "LLM_FAILED"},
        {DictationErrorCode::llmTimeout, "LLM_TIMEOUT"},
        {DictationErrorCode::audioFormatInvalid, "AUDIO_FORMAT_INVALID"},
        {DictationErrorCode::audioTooLong, "AUDIO_TOO_LONG"},
        {DictationErrorCode::serverError, "SERVER_ERROR"},
        {DictationErrorCode::unknown, "UNKNOWN"},
    }};
};

// Any text that is not exactly a raw value reads as unknown; a value that is not a text
// fails (DecodingError), and so does a missing or null one.
DictationErrorCode decodeDictationErrorCode(const JsonReader &json, const QString &key);

// The code for a raw value, unknown for any other text (fromRaw() gives nothing instead).
DictationErrorCode dictationErrorCodeOrUnknown(const QString &raw);

} // namespace quill
