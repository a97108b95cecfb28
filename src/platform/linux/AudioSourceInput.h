#pragma once

#include "platform/AudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>

#include <memory>

class QThread;

namespace quill {

class SampleRateConverter;

// The microphone through Qt Multimedia's QAudioSource (PulseAudio, or PipeWire's pulse service):
// capture, the cutting into buffers and the conversion all run on a capture thread of its own,
// which takes its work in order. Linux has no microphone permission: capture counts as allowed
// as soon as an input device exists, and without one there is nothing to ask.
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

    // The format a device is captured in: its own rate and channels, as float samples unless
    // it offers another sample format.
    static QAudioFormat captureFormat(const QAudioDevice &device);

private:
    class Worker;

    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
    bool m_open = false;
    bool m_capturing = false;
    QAudioDevice m_device;
    QAudioFormat m_format;
    int m_bufferFrames = 0;
    Tap m_tap;
    std::shared_ptr<SampleRateConverter> m_converter;
};

} // namespace quill
