// The tabs of the preferences window, in the order of its tab bar; a tab's raw value is its title.
#pragma once

#include "platform/EnumTraits.h"

namespace quill {

enum class PreferenceTab { dictation, transcription, snippets, general, auth, history };

template<>
struct EnumTraits<PreferenceTab>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<PreferenceTab, std::string_view>, 6> values {{
        {PreferenceTab::dictation, "Dictation"},
        {PreferenceTab::transcription, "Transcription"},
        {PreferenceTab::snippets, "Snippets"},
        {PreferenceTab::general, "General"},
        {PreferenceTab::auth, "Account"},
        {PreferenceTab::history, "History"},
    }};
};

// The tab's symbol, one of ours.
QString preferenceTabIcon(PreferenceTab tab);

} // namespace quill
