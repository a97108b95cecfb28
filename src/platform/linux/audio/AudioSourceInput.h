#pragma once

#include "platform/AudioInput.h"

#include <memory>

class QThread;

namespace quill {

class SampleRateConverter;

// The microphone through PulseAudio (or PipeWire's pulse service), on connections of its own:
// each recording and each look at the default source connects afresh, so a sound server that
// went away and came back is simply found again. Capture, the cutting into buffers and the
// conversion run on a capture thread of its own, which takes its work in order. Linux has no
// microphone permission: capture counts as allowed as soon as the sound server has a default
// source, and without one there is nothing to ask.
class AudioSourceInput final : public AudioInput
{
public:
    AudioSourceInput();
    ~AudioSourceInput() override;

    Permission permission() const override;
    QCoro::Task<bool> requestPermission() override;

    bool open() override;
    bool isOpen() const override { return m_open; }
    void close() override;
    std::optional<Format> inputFormat() const override;
    std::optional<Format> defaultInputFormat() const override;

    void installTap(int bufferFrames, int targetSampleRate, Tap tap) override;
    void removeTap() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop(StopMode mode) override;

private:
    class Worker;

    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
    bool m_open = false;
    bool m_capturing = false;
    // The default source's rate and channels when the input was opened; captured as float samples.
    std::optional<Format> m_format;
    int m_bufferFrames = 0;
    Tap m_tap;
    std::shared_ptr<SampleRateConverter> m_converter;
};

} // namespace quill
