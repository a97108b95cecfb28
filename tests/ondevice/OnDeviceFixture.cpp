/*
 * Test helpers for the on-device engine. They install the fixture model under the engine's file
 * name, generate a test tone, and provide two pass decoders that share a DecoderRecords counting
 * encodeWindow(), start() and next() calls. ScriptedPassDecoder replays a per-window token list as
 * logits, and CountedPassDecoder forwards each call to a real decoder. Each next() goes through
 * tokenAsked(), which can park the decoding thread at a chosen token count until a test calls
 * resume().
 */
#include "OnDeviceFixture.h"

#include "platform/linux/speech/WhisperModelDownloader.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quill::test {

// QUILL_WHISPER_TEST_DATA is a string-literal macro concatenated with the file name.
QString fixtureModelPath() { return QStringLiteral(QUILL_WHISPER_TEST_DATA "/fixture-80.bin"); }

void installFixtureModel(const QString &folder)
{
    // A fatal ASSERT in this void helper returns only from the helper, so the caller keeps running
    // after a failure.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(fixtureModelPath(), QDir(folder).filePath(WhisperModelDownloader::modelFileName)));
}

QList<float> tone(double seconds, float amplitude)
{
    constexpr int rate = 16000;
    QList<float> samples;
    // The sample count is rounded, e.g. 2.0 s gives 32000 samples and 0.00003 s gives 0 samples
    // and an empty list.
    const int count = int(std::lround(seconds * rate));
    samples.reserve(count);
    for (int i = 0; i < count; ++i)
        samples.append(amplitude * float(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate)));
    return samples;
}

void DecoderRecords::pauseAt(int count)
{
    std::lock_guard lock(mutex);
    m_pauseAt = count;
}

bool DecoderRecords::isPaused()
{
    std::lock_guard lock(mutex);
    return m_paused;
}

void DecoderRecords::resume()
{
    std::lock_guard lock(mutex);
    m_pauseAt = -1;
    m_paused = false;
    m_resumed.notify_all();
}

void DecoderRecords::tokenAsked()
{
    // Counted before the lock, so tokens rises even when no pause is set. Only the call whose
    // count equals m_pauseAt waits, and its m_paused flag is what isPaused() reports.
    const int count = ++tokens;
    std::unique_lock lock(mutex);
    if (count != m_pauseAt)
        return;
    m_paused = true;
    // The predicate guards against spurious wakeups. resume() also resets m_pauseAt to -1, so no
    // later call pauses.
    m_resumed.wait(lock, [this] { return !m_paused; });
}

ScriptedPassDecoder::ScriptedPassDecoder(WindowScript script, std::shared_ptr<DecoderRecords> records)
    : m_script(std::move(script))
    , m_records(std::move(records))
{
}

const whisper::SpecialTokens &ScriptedPassDecoder::special()
{
    // Built once and shared by every instance.
    static const whisper::SpecialTokens tokens = whisper::SpecialTokens::forVocabularySize(51864);
    return tokens;
}

void ScriptedPassDecoder::setSamples(std::span<const float> samples)
{
    m_samples.assign(samples.begin(), samples.end());
}

void ScriptedPassDecoder::encodeWindow(int seekFrame, int frameCount)
{
    ++m_records->windows;
    {
        std::lock_guard lock(m_records->mutex);
        m_records->seekFrames.push_back(seekFrame);
    }
    // The script chooses this window's tokens from the full samples and the window's frames.
    m_window = m_script(m_samples, seekFrame, frameCount);
}

std::vector<std::vector<float>> ScriptedPassDecoder::start(std::span<const int32_t>, std::span<const int> positions)
{
    ++m_records->starts;
    m_next = 0;
    std::vector<std::vector<float>> rows;
    // Rows for earlier positions use an index at the script's end, which puts 30 on eot. The last
    // position's row favours the script's first token; e.g. three positions give eot, eot, then
    // token 0.
    for (size_t i = 0; i < positions.size(); ++i)
        rows.push_back(logitsFor(i + 1 == positions.size() ? 0 : m_window.size()));
    return rows;
}

std::vector<float> ScriptedPassDecoder::next(int32_t)
{
    m_records->tokenAsked();
    // m_next advances before use: start() gave token 0, the first next() gives token 1, and calls
    // past the script's end give eot.
    return logitsFor(++m_next);
}

// Confident in the script's token at index; rows other than the next position's favour nothing.
std::vector<float> ScriptedPassDecoder::logitsFor(size_t index) const
{
    // All logits are zero except a 30 on one token, which makes that token by far the likeliest
    // pick.
    std::vector<float> logits(size_t(special().vocabularySize), 0.0f);
    if (index < m_window.size())
        logits[size_t(m_window[index])] = 30.0f;
    else
        logits[size_t(special().eot)] = 30.0f;
    return logits;
}

CountedPassDecoder::CountedPassDecoder(std::unique_ptr<WhisperPassDecoder> inner,
                                       std::shared_ptr<DecoderRecords> records)
    : m_inner(std::move(inner))
    , m_records(std::move(records))
{
}

void CountedPassDecoder::encodeWindow(int seekFrame, int frameCount)
{
    // Counts windows only; unlike the scripted decoder, it records no seek frames.
    ++m_records->windows;
    m_inner->encodeWindow(seekFrame, frameCount);
}

std::vector<std::vector<float>> CountedPassDecoder::start(std::span<const int32_t> tokens,
                                                          std::span<const int> positions)
{
    ++m_records->starts;
    return m_inner->start(tokens, positions);
}

std::vector<float> CountedPassDecoder::next(int32_t token)
{
    m_records->tokenAsked();
    return m_inner->next(token);
}

} // namespace quill::test
