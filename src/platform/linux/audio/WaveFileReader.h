// Reads the WAV files the recognizer is given: 16-bit integer or 32-bit float PCM, at 8,000 to
// 384,000 Hz, of 1 to 8 channels. The chunk walk is shared with the cue-sound check.
#pragma once

#include "platform/AudioBuffer.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quill {

// Where a RIFF WAVE file keeps its audio, and in which format.
struct WaveLayout
{
    quint16 formatTag = 0; // 1 integer PCM, 3 float; an extensible format's sub-format
    bool extensible = false; // the format chunk was WAVE_FORMAT_EXTENSIBLE
    int channelCount = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    qsizetype dataOffset = 0;
    qsizetype dataSize = 0; // as the data chunk declares it: the bytes may end sooner
};

// The format chunk and the data chunk that follows it, or none with *error saying why the bytes
// hold no WAV audio (not RIFF WAVE, a short format chunk, audio before its format or none at
// all, a rate outside 8,000 to 384,000 Hz, no channel or more than 8, a sample size that is not
// whole bytes up to 64 bits). Unknown chunks are skipped.
std::optional<WaveLayout> readWaveLayout(const QByteArray &bytes, QString *error);

// Throws SpeechRecognitionError when the file can't be read or holds another kind of audio.
AudioBuffer readWaveFile(const QString &path);
AudioBuffer parseWaveData(const QByteArray &bytes);

} // namespace quill
