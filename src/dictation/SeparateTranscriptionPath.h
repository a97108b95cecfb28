// A finished recording turned into a transcript by a transcription service of this application:
// the live transcription's final text, or one request over the whole recording. A transcript
// that was typed while recording is completed and ends the dictation here; any other goes to the
// HUD view model and on to the rewrite.
#pragma once

#include <QCoroTask>
#include <QList>

#include <memory>

namespace quill {

class DictationSessionControllerImpl;
class StreamingTextOutput;

class SeparateTranscriptionPath
{
public:
    // Never fails: failures are reported to the view model.
    static QCoro::Task<> processRecording(std::shared_ptr<DictationSessionControllerImpl> controller,
                                          QList<float> samples);

private:
    static QCoro::Task<> completeLiveTyping(std::shared_ptr<DictationSessionControllerImpl> controller,
                                            std::shared_ptr<StreamingTextOutput> output, QString transcript);
    static QCoro::Task<> transcribeInOneRequest(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                QList<float> samples);
};

} // namespace quill
