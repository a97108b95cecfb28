// A live transcription fed while the microphone records, ended by finish() or cancel().
#pragma once

#include "platform/AudioBuffer.h"
#include "speech/TranscriptionResult.h"

#include <QCoroTask>
#include <QtGlobal>

namespace quill {

class StreamingTranscriptionSession
{
public:
    virtual ~StreamingTranscriptionSession() = default;

    // One microphone buffer in the input device's own format, from the capture thread.
    // A session that works on 16 kHz samples ignores it.
    virtual void appendAudioBuffer(const AudioBuffer &buffer) = 0;
    // Ends the input and delivers the final transcript. Throws TranscriptionError.
    virtual QCoro::Task<TranscriptionResult> finish() = 0;
    // Abandons the session; no result is delivered afterwards.
    virtual void cancel() = 0;

protected:
    StreamingTranscriptionSession() = default;
    Q_DISABLE_COPY_MOVE(StreamingTranscriptionSession)
};

} // namespace quill
