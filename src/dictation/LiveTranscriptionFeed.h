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

// A transcript that the service sends whole from its beginning each time, as live typing has it.
struct LiveTranscript
{
    // The transcript typed so far, as received.
    QString typed;
    // What was handed to the output for it: spacing and snippets applied.
    QString output;
    // Characters smart spacing put in front of it.
    qsizetype leading = 0;
};

class LiveTranscriptionFeed
{
public:
    // Never fails: without a streaming session the recording is transcribed after it ends.
    static QCoro::Task<> setupStreamingTranscription(std::shared_ptr<DictationSessionControllerImpl> controller);

    // One newly confirmed piece of transcript, on the main thread.
    static void typeConfirmedPiece(DictationSessionControllerImpl &controller, StreamingTextOutput &output,
                                   const QString &piece);

    // The transcript so far, from its beginning: what extends the typed text is typed; where it
    // differs, the typed tail is taken back first, so the target always ends with the newest
    // text and nothing in it twice. Snippets expanded in the typed text make a change take back
    // everything typed. The session's output, when there is one, becomes revisable on first use.
    // needsOutput: without an output nothing happens (else the text is only accumulated).
    static void typeRevisedTranscript(DictationSessionControllerImpl &controller, LiveTranscript &live,
                                      const QString &text, bool needsOutput);
    // Characters (grapheme clusters) that a and b share from their beginning.
    static qsizetype commonPrefixLength(const QString &a, const QString &b);
};

} // namespace quill
