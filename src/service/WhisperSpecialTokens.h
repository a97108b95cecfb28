// The clean-up of recognized text, shared by the transcription services and the WebSocket
// transport.
#pragma once

#include <QString>

namespace quill {

// Removes Whisper's special tokens ("<|endoftext|>", "<|0.00|>"…) and the "[BLANK_AUDIO]"
// marker from recognized text. The white space around them stays; callers trim.
QString stripWhisperSpecialTokens(const QString &text);

} // namespace quill
