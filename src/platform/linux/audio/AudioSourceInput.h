#pragma once

#include "platform/AudioInput.h"

#include <QFuture>

#include <memory>
#include <optional>

class QThread;

namespace quill {

class SampleRateConverter;

// The microphone through PulseAudio (or PipeWire's pulse service), on connections of its own:
// each recording and each look at the default source connects afresh, so a sound server that
// went away and came back is simply found again. Everything that talks to the sound server
// (those looks, capture, the cutting into buffers and the conversion) runs on a capture thread of
// its own, which takes its work in order: a server that hangs never holds up the main thread.
// Linux has no microphone permission: capture is always allowed, and a missing microphone shows
// when the input is opened.
class AudioSourceInput final : public AudioInput
{
public:
    AudioSourceInput();
    ~AudioSourceInput() override;

    Permission permission() const override;
    QCoro::Task<bool> requestPermission() override;

    QCoro::Task<bool> open() override;
    bool isOpen() const override { return m_open; }
    void close() override;
    std::optional<Format> inputFormat() const override;
    QCoro::Task<std::optional<Format>> defaultInputFormat() override;

    void installTap(int bufferFrames, int targetSampleRate, Tap tap) override;
    void removeTap() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop(StopMode mode) override;

private:
    class Worker;

    struct SourceLookup
    {
        bool serverAnswered = false;
        std::optional<Format> format; // none without a default source
    };

    // Starts the capture thread on first use; false when it doesn't run.
    bool ensureThread();
    QFuture<SourceLookup> lookUpDefaultSource();

    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
    bool m_open = false;
    quint64 m_closings = 0; // an open() under way that sees this change was overtaken by a close()
    // The look at the default source of the open() under way: a second open() (the pre-warm's and
    // a dictation's) awaits it too, instead of asking a sound server that may hang once more.
    std::optional<QFuture<SourceLookup>> m_opening;
    bool m_capturing = false;
    // The default source's rate and channels when the input was opened; captured as float samples.
    std::optional<Format> m_format;
    // Whether the sound server answered when the input was opened: without it, no format says
    // nothing about the microphone.
    bool m_serverAnswered = false;
    int m_bufferFrames = 0;
    Tap m_tap;
    std::shared_ptr<SampleRateConverter> m_converter;
};

} // namespace quill
