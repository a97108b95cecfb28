// Why the audio recorder could not record. Its description is what the user sees.
#pragma once

#include <QString>

#include <stdexcept>

namespace quill {

class AudioRecorderError : public std::runtime_error
{
public:
    enum class Kind {
        permissionDenied,
        engineSetupFailed,
        noInputNode,
        formatCreationFailed,
        converterCreationFailed,
        bufferCreationFailed,
        alreadyRecording,
        inputStopped, // the microphone or its sound server went away while recording
    };

    explicit AudioRecorderError(Kind kind);

    Kind kind() const { return m_kind; }
    QString description() const { return description(m_kind); }
    static QString description(Kind kind);

    bool operator==(const AudioRecorderError &other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

} // namespace quill
