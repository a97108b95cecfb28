// What the audio recorder tells the one who records (the dictation session). Every call comes
// on the main thread, as a task of its own, after the operation that caused it has returned.
#pragma once

#include <QList>
#include <QtGlobal>

#include <exception>
#include <memory>

namespace quill {

class AudioRecorderDelegate
{
public:
    virtual ~AudioRecorderDelegate() = default;

    // Capture is running and the recording has begun.
    virtual void audioRecorderDidStartRecording() = 0;
    // The input level, 0 to 1; at most one about every 33 ms.
    virtual void audioRecorderDidUpdateLevel(float level) = 0;
    // The whole recording, mono 16 kHz samples; empty after a cancel.
    virtual void audioRecorderDidFinishRecording(const QList<float> &samples) = 0;
    // One captured buffer could not be converted (an AudioRecorderError or the converter's
    // AudioInputError); recording goes on. Or, with AudioRecorderError inputStopped, the
    // microphone stopped on its own: the recording has ended, and what was captured until then
    // follows through audioRecorderDidFinishRecording.
    virtual void audioRecorderDidFail(std::exception_ptr error) = 0;

    // Lets the recorder hold its delegate weakly, whoever owns the delegate.
    std::weak_ptr<const void> lifetime() const { return m_lifetime; }

protected:
    AudioRecorderDelegate() = default;
    Q_DISABLE_COPY_MOVE(AudioRecorderDelegate)

private:
    std::shared_ptr<const void> m_lifetime = std::make_shared<char>(0);
};

} // namespace quill
