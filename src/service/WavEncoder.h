// The one form in which recorded audio leaves the machine: 16-bit little-endian PCM, mono,
// 16 kHz, as a WAV file for uploads and as bare samples for WebSocket frames. Both go
// through the same sample conversion.
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <span>

namespace quill {

// The most samples whose WAV file still fits the 32-bit size fields (44 + 2n < 2^32).
inline constexpr qsizetype maxWAVSampleCount = 2147483625;

// 1 or more and NaN give 32767; otherwise max(x, -1) * 32767 in float, truncated toward
// zero, so -1 gives -32767 and 0.5 gives 16383.
qint16 pcm16Sample(float sample);

// The 44-byte RIFF header followed by the samples; nothing for more than maxWAVSampleCount.
std::optional<QByteArray> makeWAVData(std::span<const float> samples);
std::optional<QByteArray> makeWAVData(const QList<float> &samples);

// The samples alone, two bytes each, as one WebSocket audio frame carries them.
QByteArray makePCM16Data(std::span<const float> samples);
QByteArray makePCM16Data(const QList<float> &samples);

} // namespace quill
