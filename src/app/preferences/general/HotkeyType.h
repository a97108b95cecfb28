// The six shortcuts the General tab shows and a recorder window edits, in the tab's order, and
// the two fields of the configuration each one owns.
#pragma once

#include "desktop/HotkeyConfig.h"

#include <array>

namespace quill {

enum class HotkeyType { dictation, pasteLast, modeTranscription, modeCleanup, modeClarify, modePolish };

inline constexpr std::array<HotkeyType, 6> allHotkeyTypes {HotkeyType::dictation,         HotkeyType::pasteLast,
                                                           HotkeyType::modeTranscription, HotkeyType::modeCleanup,
                                                           HotkeyType::modeClarify,       HotkeyType::modePolish};

// The name the recorder's texts use: "Dictation", "Paste Last", "Transcription Only Mode"...
QString hotkeyTypeName(HotkeyType type);
Shortcut shortcut(const HotkeyConfig &config, HotkeyType type);
// Writes the type's key and modifiers, leaving every other field as it was.
void setShortcut(HotkeyConfig &config, HotkeyType type, const Shortcut &shortcut);

} // namespace quill
