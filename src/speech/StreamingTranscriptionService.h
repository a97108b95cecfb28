#pragma once

#include "speech/StreamingTranscriptionSession.h"
#include "speech/TranscriptionService.h"

#include <functional>
#include <memory>

namespace quill {

// A transcription service that can also transcribe while the microphone records.
class StreamingTranscriptionService : public TranscriptionService
{
public:
    using TextCallback = std::function<void(const QString &text)>;

    // onPartial receives the whole current transcript each time it changes; onConfirmedDelta,
    // when set, the text newly confirmed since its previous call. Both are called on the main
    // thread. The session of a service that works on samples is a
    // StreamingSampleTranscriptionSession. Throws TranscriptionError.
    virtual QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
    startStreamingSession(std::optional<STTHints> hints, TextCallback onPartial, TextCallback onConfirmedDelta) = 0;
};

} // namespace quill
