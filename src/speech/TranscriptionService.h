// What every transcription service offers: on-device Whisper, the system recognizer and
// the remote Whisper service. Used on the main thread; whoever awaits an operation keeps the
// service alive until it completes (a coroutine does not hold its object).
#pragma once

#include "settings/STTConfig.h"
#include "speech/STTHints.h"
#include "speech/TranscriptionResult.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace quill {

class TranscriptionService
{
public:
    virtual ~TranscriptionService() = default;

    virtual STTServiceType serviceType() const = 0;
    virtual QString displayName() const = 0;
    virtual bool requiresNetwork() const = 0;

    // Makes the service ready: loads its model, checks its key or permission.
    // Throws TranscriptionError.
    virtual QCoro::Task<> prepare() = 0;
    // Transcribes a whole recording of 16 kHz mono samples. Throws TranscriptionError.
    virtual QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) = 0;
    // The same without hints: one request over the whole recording. Implementations that
    // override the two-argument form bring this one back with a using-declaration.
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples);

protected:
    TranscriptionService() = default;
    Q_DISABLE_COPY_MOVE(TranscriptionService)
};

} // namespace quill
