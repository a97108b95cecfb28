// Reads the WAV files the recognizer is given: 16-bit integer or 32-bit float PCM, any rate
// and channel count.
#pragma once

#include "platform/AudioBuffer.h"

#include <QByteArray>
#include <QString>

namespace quill {

// Throws SpeechRecognitionError when the file can't be read or holds another kind of audio.
AudioBuffer readWaveFile(const QString &path);
AudioBuffer parseWaveData(const QByteArray &bytes);

} // namespace quill
