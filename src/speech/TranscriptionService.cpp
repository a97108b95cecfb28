/*
 * Forwards to the virtual two-argument form, passing no hints.
 */
#include "speech/TranscriptionService.h"

namespace quill {

QCoro::Task<TranscriptionResult> TranscriptionService::transcribe(QList<float> samples)
{
    co_return co_await transcribe(std::move(samples), std::nullopt);
}

} // namespace quill
