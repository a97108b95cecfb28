// The tabs of the preferences window, in the order of its tab bar.
#pragma once

namespace quill {

enum class PreferenceTab { dictation, transcription, snippets, general, auth, history };

} // namespace quill
