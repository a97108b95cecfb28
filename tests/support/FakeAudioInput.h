// A scripted microphone for the recorder's tests. Buffers reach the tap when the test delivers
// them, on the calling thread (a test thread stands in for the capture thread).
#pragma once

#include "platform/AudioInput.h"

#include <QCoroTimer>
#include <QList>

#include <chrono>
#include <optional>

namespace quill::test {

class FakeAudioInput final : public AudioInput
{
public:
    // The script.
    Permission permissionStatus = Permission::granted;
    bool permissionAnswer = true;
    bool openSucceeds = true;
    std::optional<Format> defaultDevice = Format {48000, 2}; // none: no input device
    std::optional<AudioInputError> installError;
    std::optional<AudioInputError> startError;
    std::chrono::milliseconds startLatency {0};
    std::chrono::milliseconds stopLatency {0};
    // What the capture thread still holds when a draining stop comes: delivered before the stop completes.
    QList<Capture> heldAtStop;

    // What happened.
    int permissionRequests = 0;
    int openCount = 0;
    int closeCount = 0;
    int installCount = 0;
    int removeTapCount = 0;
    int startCount = 0;
    QList<StopMode> stops;
    int bufferFrames = 0;
    int targetSampleRate = 0;

    bool isCapturing() const { return bool(m_runningTap); }

    // Hands one buffer to the running capture's tap, as the capture thread would.
    void deliver(const Capture &capture)
    {
        if (m_runningTap)
            m_runningTap(capture);
    }

    // A buffer whose conversion gave these samples.
    static Capture capture(QList<float> samples, int frames = 4096)
    {
        Capture result;
        result.buffer.sampleRate = 48000;
        result.buffer.channelCount = 2;
        result.buffer.samples = QList<float>(qsizetype(frames) * 2, 0.0f);
        result.samples = std::move(samples);
        return result;
    }

    // The capture ends on its own, as when the sound server goes away: the tap hears of it once.
    void failCapture(AudioInputError error)
    {
        Tap tap = std::exchange(m_runningTap, nullptr);
        if (!tap)
            return;
        Capture ended;
        ended.failure = std::make_exception_ptr(std::move(error));
        tap(ended);
    }

    static Capture failedCapture(AudioInputError error)
    {
        Capture result = capture({});
        result.conversionError = std::make_exception_ptr(std::move(error));
        return result;
    }

    Permission permission() const override { return permissionStatus; }

    QCoro::Task<bool> requestPermission() override
    {
        ++permissionRequests;
        co_return permissionAnswer;
    }

    QCoro::Task<bool> open() override
    {
        ++openCount;
        if (!openSucceeds)
            co_return false;
        m_open = true;
        m_openedDevice = defaultDevice;
        co_return true;
    }

    bool isOpen() const override { return m_open; }

    void close() override
    {
        ++closeCount;
        m_open = false;
        m_openedDevice.reset();
        m_tap = nullptr;
        m_runningTap = nullptr;
    }

    std::optional<Format> inputFormat() const override { return m_open ? m_openedDevice : std::nullopt; }
    QCoro::Task<std::optional<Format>> defaultInputFormat() override { co_return defaultDevice; }

    void installTap(int frames, int rate, Tap tap) override
    {
        ++installCount;
        if (installError)
            throw *installError;
        if (!m_open || !m_openedDevice)
            throw AudioInputError(AudioInputError::Kind::noInputDevice);
        bufferFrames = frames;
        targetSampleRate = rate;
        m_tap = std::move(tap);
    }

    void removeTap() override
    {
        ++removeTapCount;
        m_tap = nullptr;
    }

    QCoro::Task<> start() override
    {
        ++startCount;
        if (startLatency.count() > 0)
            co_await QCoro::sleepFor(startLatency);
        if (startError)
            throw *startError;
        m_runningTap = m_tap;
    }

    QCoro::Task<> stop(StopMode mode) override
    {
        stops.append(mode);
        Tap tap = std::exchange(m_runningTap, nullptr);
        if (stopLatency.count() > 0)
            co_await QCoro::sleepFor(stopLatency);
        if (mode == StopMode::drain && tap) {
            for (const Capture &held : std::exchange(heldAtStop, {}))
                tap(held);
        }
    }

private:
    bool m_open = false;
    std::optional<Format> m_openedDevice;
    Tap m_tap;
    Tap m_runningTap;
};

} // namespace quill::test
