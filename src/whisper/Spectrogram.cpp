/*
 * Computes a log-mel spectrogram. Each frame is a Hann-windowed FFT of reflect-padded samples, and
 * its power spectrum is multiplied by the mel filter bank. The values are then taken as log10,
 * clamped to 8 below the overall maximum and rescaled by (x + 4) / 4. The thread pool runs three
 * passes: blocks of frames, then bands twice, because the clamp needs the maximum found by the
 * second pass. Frames that reach no sample are never transformed; they get the value the floor
 * itself scales to. window() copies a fixed-width slice of every band.
 */
#include "whisper/Spectrogram.h"

#include "whisper/Fft.h"
#include "whisper/Kernels.h"
#include "whisper/ThreadPool.h"


#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace whisper {

namespace {

// Zero power would give log10 of 0; this floor keeps every logarithm finite, at no less than -10.
constexpr double logFloor = 1e-10;

} // namespace

LogMelSpectrogram::LogMelSpectrogram(std::span<const float> samples, std::span<const float> filters, int melCount,
                                     ThreadPool *threads)
    : m_melCount(melCount)
{
    // filters is row-major, one row of binCount weights per mel band.
    if (melCount <= 0 || filters.size() != static_cast<size_t>(melCount) * binCount)
        throw std::invalid_argument("the mel filters must hold " + std::to_string(melCount) + " rows of "
                                    + std::to_string(binCount) + " values");
    for (size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i]))
            throw std::invalid_argument("the audio holds a sample that is not a finite number (at " + std::to_string(i)
                                        + ")");
    }

    // Samples past the audio's end read as zeros from the sample lambda, so the padding acts as
    // appended silence.
    const size_t total = samples.size() + paddingSamples;
    // A centred transform has total/160 + 1 frames; the last is dropped.
    m_frameCount = static_cast<int>(total / hopLength);
    // Counts only the frames that start inside real samples. Both window()'s zero mode and the
    // decoder's clip check compare against it.
    m_audioFrameCount = static_cast<int>(samples.size() / hopLength);

    // Reflect padding by fftSize/2 at both ends of audio + silence (the edge sample not repeated).
    const auto sample = [&](int64_t index) -> double {
        constexpr int64_t pad = fftSize / 2;
        // Index 0 of the padded signal maps to sample -200, which reflects to sample 200.
        int64_t i = index - pad;
        const auto length = static_cast<int64_t>(total);
        if (i < 0)
            i = -i;
        // An index past the end reflects back from the last position, so length + 1 maps to length
        // - 3.
        if (i >= length)
            i = 2 * (length - 1) - i;
        return i >= 0 && static_cast<size_t>(i) < samples.size() ? samples[static_cast<size_t>(i)] : 0.0;
    };

    // The divisor is fftSize, not fftSize - 1, which makes this the periodic form of the window.
    std::vector<double> hann(fftSize);
    for (int i = 0; i < fftSize; ++i)
        hann[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / fftSize);

    ThreadPool &pool = poolOr(threads);
    const Fft fft(fftSize);
    const auto frames = static_cast<size_t>(m_frameCount);
    // A frame reaches 200 samples either side of its centre; past the audio it holds only zeros.
    const size_t audible
        = samples.empty() ? 0 : std::min(frames, (samples.size() + fftSize / 2 + hopLength - 1) / hopLength);
    m_values.assign(static_cast<size_t>(melCount) * frames, 0.0f);
    // Blocks of frames, each transformed and put through the filters by one task, so that an hour
    // of audio needs no power spectrum of its own.
    constexpr size_t framesPerTask = 64;
    const Kernels &kernels = activeKernels();
    const size_t blocks = (audible + framesPerTask - 1) / framesPerTask;
    // Each task has its own FFT and power buffers. Blocks write disjoint columns of m_values, so
    // the tasks share nothing they write.
    pool.parallelFor(blocks, 1, [&](size_t firstBlock, size_t lastBlock) {
        std::vector<std::complex<double>> in(fftSize);
        std::vector<std::complex<double>> out(fftSize);
        std::vector<float> power(framesPerTask * binCount);
        for (size_t b = firstBlock; b < lastBlock; ++b) {
            const size_t first = b * framesPerTask;
            // Only the last block can be shorter than framesPerTask.
            const size_t count = std::min(framesPerTask, audible - first);
            for (size_t f = 0; f < count; ++f) {
                const auto start = static_cast<int64_t>(first + f) * hopLength;
                for (int j = 0; j < fftSize; ++j)
                    in[static_cast<size_t>(j)] = sample(start + j) * hann[static_cast<size_t>(j)];
                fft.transform(in.data(), out.data());
                float *row = power.data() + f * binCount;
                for (int k = 0; k < binCount; ++k)
                    row[k] = static_cast<float>(std::norm(out[static_cast<size_t>(k)]));
            }
            // mel[melCount × frames] = filters[melCount × bins] · powerᵀ, these frames' columns
            const ProductOperand powers {.values = power.data(), .stride = binCount, .transposed = true};
            // ldc is m_frameCount, so these count columns land at offset first within every band's
            // row.
            multiply(kernels, melCount, static_cast<int>(count), binCount, 1.0f, filters.data(), binCount, powers,
                     m_values.data() + first, static_cast<size_t>(m_frameCount));
        }
    });

    const auto bands = static_cast<size_t>(melCount);
    // Each band has its own maximum, so the parallel tasks never write a shared value. Starting at
    // log10(logFloor) means silent audio ends with a maximum of -10.
    std::vector<double> rowMaximum(bands, std::log10(logFloor));
    pool.parallelFor(bands, 1, [&](size_t begin, size_t end) {
        for (size_t m = begin; m < end; ++m) {
            float *row = m_values.data() + m * frames;
            for (size_t f = 0; f < audible; ++f) {
                row[f] = static_cast<float>(std::log10(std::max(static_cast<double>(row[f]), logFloor)));
                rowMaximum[m] = std::max(rowMaximum[m], static_cast<double>(row[f]));
            }
        }
    });
    const double maximum = *std::max_element(rowMaximum.begin(), rowMaximum.end());
    const double floor = maximum - 8.0;
    // The silence value is what a zero-power frame maps to. A maximum of 2 gives a floor of -6 and
    // a silence value of (-6 + 4) / 4 = -0.5. Empty audio gives a floor of -18, which is clamped
    // to -10, so its silence value is -1.5.
    m_silenceValue = static_cast<float>((std::max(std::log10(logFloor), floor) + 4.0) / 4.0);
    pool.parallelFor(bands, 1, [&](size_t begin, size_t end) {
        for (size_t m = begin; m < end; ++m) {
            float *row = m_values.data() + m * frames;
            for (size_t f = 0; f < audible; ++f)
                row[f] = static_cast<float>((std::max(static_cast<double>(row[f]), floor) + 4.0) / 4.0);
            // Frames that were never transformed still hold 0 from assign, so they are overwritten
            // with silence here.
            std::fill(row + audible, row + frames, m_silenceValue);
        }
    });
}

std::vector<float> LogMelSpectrogram::window(int seekFrame, FramesPastAudio framesPastAudio) const
{
    if (seekFrame < 0)
        throw std::invalid_argument("a window cannot start before the audio");
    std::vector<float> result(static_cast<size_t>(m_melCount) * windowFrames);
    // Zero mode cuts the window at the audio's end and zeroes the rest, discarding the padding
    // frames that the other mode keeps.
    const int kept = framesPastAudio == FramesPastAudio::zero ? m_audioFrameCount : m_frameCount;
    // If kept − seekFrame is 500 and that is below windowFrames, then 500 frames are copied and
    // the rest are filled. A seekFrame at or past kept copies nothing.
    const int available = std::clamp(kept - seekFrame, 0, windowFrames);
    const float rest = framesPastAudio == FramesPastAudio::zero ? 0.0f : m_silenceValue;
    for (int m = 0; m < m_melCount; ++m) {
        float *to = result.data() + static_cast<size_t>(m) * windowFrames;
        if (available > 0) {
            const float *from = m_values.data() + static_cast<size_t>(m) * static_cast<size_t>(m_frameCount)
                + static_cast<size_t>(seekFrame);
            std::copy(from, from + available, to);
        }
        std::fill(to + available, to + windowFrames, rest);
    }
    return result;
}

} // namespace whisper
