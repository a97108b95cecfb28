// The on-device recognizer over the quill_whisper engine: model files fetched by the model
// downloader, loaded and decoded on the engine's compute thread. That thread is the engine's
// own, not Qt's global pool, since the engine keeps a pool of threads of its own; it runs one load or pass
// at a time, in the order they were asked for. Every coroutine continues on the thread that
// started it, and every failure arrives there as a WhisperEngineError. The engine must outlive
// its downloads and loads; recognizers and tasks may outlive it.
#pragma once

#include "platform/WhisperEngine.h"
#include "platform/linux/speech/WhisperModelDownloader.h"
#include "whisper/DecodingOptions.h"
#include "whisper/WindowDecoder.h"

#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace whisper {
class Model;
}

namespace quill {

// What one pass decodes with: a window decoder over one recording's samples. The engine's own
// runs the model's encoder and decoder; tests may script it.
class WhisperPassDecoder : public whisper::WindowDecoder
{
public:
    // The 16 kHz mono samples the windows of the coming pass are taken from.
    virtual void setSamples(std::span<const float> samples) = 0;
};

struct QuillWhisperEngineOptions
{
    WhisperModelDownloadOptions download;
    // Bytes a model may take; none: what the system has available.
    std::optional<uint64_t> availableMemory;
    // The decoding state of each streaming task and transcription; none: the model's own.
    std::function<std::unique_ptr<WhisperPassDecoder>(std::shared_ptr<const whisper::Model> model)> passDecoder;
};

class QuillWhisperEngine final : public WhisperEngine
{
public:
    using Options = QuillWhisperEngineOptions;

    explicit QuillWhisperEngine(Options options = {});
    // Waits for the load or pass running on the compute thread.
    ~QuillWhisperEngine() override;

    // The one model file.
    QStringList requiredModelFiles() const override;
    QCoro::Task<> downloadModel(QString variant, QString downloadBase) override;
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString modelFolder) override;

    // The engine's options for ours. Prefill, word timestamps, window seek and clip time, worker
    // count, chunking and verbosity have no counterpart; decoding starts at the first clip
    // timestamp; only the special tokens are suppressed unless tokens are listed.
    static whisper::DecodingOptions libraryOptions(const WhisperDecodingOptions &options);

    // The model's own pass decoder: its encoder and decoder over the log-mel spectrogram.
    static std::unique_ptr<WhisperPassDecoder> modelPassDecoder(std::shared_ptr<const whisper::Model> model);

    class ComputeThread;

private:
    Options m_options;
    WhisperModelDownloader m_downloader;
    std::shared_ptr<ComputeThread> m_compute;
};

} // namespace quill
