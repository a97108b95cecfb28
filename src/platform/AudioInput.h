// The microphone: the desktop's default audio input, captured on a thread of its own in the
// device's format and converted, buffer by buffer, to mono 32-bit float samples.
#pragma once

#include "platform/AudioBuffer.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quill {

class AudioInputError : public std::runtime_error
{
public:
    enum class Kind {
        noInputDevice,
        serverUnavailable, // the sound server isn't running or doesn't answer
        formatCreationFailed,
        converterCreationFailed,
        bufferCreationFailed, // a captured buffer doesn't fit the converter
        conversionFailed, // the converter's own error, in the detail
        startFailed, // the device refused to start, the reason in the detail
    };

    explicit AudioInputError(Kind kind, QString detail = {});

    Kind kind() const { return m_kind; }
    const QString &detail() const { return m_detail; }
    QString description() const;

private:
    Kind m_kind;
    QString m_detail;
};

class AudioInput
{
public:
    enum class Permission { notDetermined, granted, denied };
    enum class StopMode {
        drain, // the tap first receives everything captured so far, the last shorter buffer included
        discard,
    };

    struct Format
    {
        int sampleRate = 0;
        int channelCount = 0;
    };

    // One captured buffer: the device-format audio and its conversion, or why it couldn't be converted.
    // A capture that failed (the device or the sound server went away) first hands over what it
    // captured until then, as a draining stop does, and ends with one last call that carries no
    // audio, only its AudioInputError in `failure`; nothing comes after it, and the capture must
    // be stopped and the input opened afresh before it can record again.
    struct Capture
    {
        AudioBuffer buffer;
        QList<float> samples;
        std::exception_ptr conversionError;
        std::exception_ptr failure;
    };
    // Called on the capture thread, once per buffer, in order.
    using Tap = std::function<void(const Capture &capture)>;

    virtual ~AudioInput() = default;

    // Whether capture is allowed, found out without asking anybody and without waiting.
    virtual Permission permission() const = 0;
    // Asks where the system has something to ask; true when capture may go ahead.
    virtual QCoro::Task<bool> requestPermission() = 0;

    // Gets ready to capture from the default input device, whose format it looks up; false when
    // that can't be done. Asks the sound server off the calling thread: a server that hangs never
    // holds up the caller's event loop.
    virtual QCoro::Task<bool> open() = 0;
    virtual bool isOpen() const = 0;
    // Stops any capture and lets go of the device; open() starts afresh.
    virtual void close() = 0;
    // The format of the device that open() took; none when there was no input device.
    virtual std::optional<Format> inputFormat() const = 0;
    // The format of the current default input device, looked up now off the calling thread; none
    // without one.
    virtual QCoro::Task<std::optional<Format>> defaultInputFormat() = 0;

    // Sets up conversion of the opened device's audio to mono float samples at targetSampleRate,
    // and the tap that receives buffers of bufferFrames frames while capturing. Throws
    // AudioInputError (noInputDevice, or serverUnavailable when the sound server didn't answer
    // the open; formatCreationFailed, converterCreationFailed).
    virtual void installTap(int bufferFrames, int targetSampleRate, Tap tap) = 0;
    virtual void removeTap() = 0;

    // Starts capturing from the default input device, looked up afresh. Throws AudioInputError.
    virtual QCoro::Task<> start() = 0;
    // Stops capturing and drops the tap. Completes once the tap has been called for the last time.
    virtual QCoro::Task<> stop(StopMode mode) = 0;
};

} // namespace quill
