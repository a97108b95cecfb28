// The random-weight model of the engine's tests standing in for a real one, and a pass decoder
// that answers a script with confident logits, for the behaviour random weights can't show.
#pragma once

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "whisper/SpecialTokens.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quill::test {

// The English-only fixture model file (random weights, a real vocabulary).
QString fixtureModelPath();
// Copies it into folder under the engine's file name.
void installFixtureModel(const QString &folder);

// A 220 Hz tone of this amplitude, 16 kHz.
QList<float> tone(double seconds, float amplitude);

// What the scripted decoder emits for a window: every token the loop samples, in order, an eot
// at the end. Any thread.
using WindowScript = std::function<std::vector<int32_t>(std::span<const float> samples, int seekFrame, int frameCount)>;

// Counts of what the scripted or counted decoders were asked, across all of them.
struct DecoderRecords
{
    std::atomic_int windows = 0; // encodeWindow() calls
    std::atomic_int starts = 0; // start() calls
    std::atomic_int tokens = 0; // next() calls
    std::mutex mutex;
    std::vector<int> seekFrames;

    // The next() call that makes tokens reach count waits there until resume().
    void pauseAt(int count);
    bool isPaused();
    void resume();
    // Called by the decoders in next().
    void tokenAsked();

private:
    std::condition_variable m_resumed;
    int m_pauseAt = -1;
    bool m_paused = false;
};

class ScriptedPassDecoder final : public WhisperPassDecoder
{
public:
    ScriptedPassDecoder(WindowScript script, std::shared_ptr<DecoderRecords> records);

    void setSamples(std::span<const float> samples) override;
    void encodeWindow(int seekFrame, int frameCount) override;
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override;
    std::vector<float> next(int32_t token) override;

    static const whisper::SpecialTokens &special();

private:
    std::vector<float> logitsFor(size_t index) const;

    WindowScript m_script;
    std::shared_ptr<DecoderRecords> m_records;
    std::vector<float> m_samples;
    std::vector<int32_t> m_window;
    size_t m_next = 0;
};

// The model's own decoder, its calls counted.
class CountedPassDecoder final : public WhisperPassDecoder
{
public:
    CountedPassDecoder(std::unique_ptr<WhisperPassDecoder> inner, std::shared_ptr<DecoderRecords> records);

    void setSamples(std::span<const float> samples) override { m_inner->setSamples(samples); }
    void encodeWindow(int seekFrame, int frameCount) override;
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override;
    std::vector<float> next(int32_t token) override;

private:
    std::unique_ptr<WhisperPassDecoder> m_inner;
    std::shared_ptr<DecoderRecords> m_records;
};

} // namespace quill::test
