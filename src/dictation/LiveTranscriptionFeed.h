// The transcription that runs while the microphone records: resolving the service, starting its
// streaming session, feeding it from the recorder's capture thread, and typing the confirmed
// transcript into the target application as it comes (live typing).
#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>

namespace quill {

class DictationSessionControllerImpl;
class StreamingTextOutput;

class LiveTranscriptionFeed
{
public:
    // Never fails: without a streaming session the recording is transcribed after it ends.
    static QCoro::Task<> setupStreamingTranscription(std::shared_ptr<DictationSessionControllerImpl> controller);

    // One newly confirmed piece of transcript, on the main thread.
    static void typeConfirmedPiece(DictationSessionControllerImpl &controller, StreamingTextOutput &output,
                                   const QString &piece);
};

} // namespace quill
