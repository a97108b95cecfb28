// The string-valued enumerations of the user's dictation settings.
#pragma once

#include "platform/EnumTraits.h"

namespace quill {

// What the paste-last shortcut does with the newest history text.
enum class OutputMode { autoPaste, copyOnly };

// Whether the clipboard's text joins a dictation's desktop context.
enum class ClipboardContextMode { off, on, recentOnly };

// Whether a finished dictation is inserted at once or previewed first.
enum class DictationOutputMode { autoInsert, previewBeforeInsert };

// How the web service treats the transcript; transcriptionOnly means no rewrite.
enum class DictationRewriteMode { transcriptionOnly, cleanup, clarify, polish };

// Progress of the automatic download of the recommended on-device model.
enum class AutoDownloadState { pending, inProgress, completed, skipped, optedOut, failed };

QString displayName(DictationRewriteMode mode);

template<>
struct EnumTraits<OutputMode>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<OutputMode, std::string_view>, 2> values{{
        {OutputMode::autoPaste, "auto_paste"},
        {OutputMode::copyOnly, "copy_only"},
    }};
};

template<>
struct EnumTraits<ClipboardContextMode>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<ClipboardContextMode, std::string_view>, 3> values{{
        {ClipboardContextMode::off, "off"},
        {ClipboardContextMode::on, "on"},
        {ClipboardContextMode::recentOnly, "recent_only"},
    }};
};

template<>
struct EnumTraits<DictationOutputMode>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<DictationOutputMode, std::string_view>, 2> values{{
        {DictationOutputMode::autoInsert, "auto_insert"},
        {DictationOutputMode::previewBeforeInsert, "preview_before_insert"},
    }};
};

template<>
struct EnumTraits<DictationRewriteMode>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<DictationRewriteMode, std::string_view>, 4> values{{
        {DictationRewriteMode::transcriptionOnly, "transcription_only"},
        {DictationRewriteMode::cleanup, "cleanup"},
        {DictationRewriteMode::clarify, "clarify"},
        {DictationRewriteMode::polish, "polish"},
    }};
};

template<>
struct EnumTraits<AutoDownloadState>
{
    static constexpr bool listsAllCases = false;
    static constexpr std::array<std::pair<AutoDownloadState, std::string_view>, 6> values{{
        {AutoDownloadState::pending, "pending"},
        {AutoDownloadState::inProgress, "inProgress"},
        {AutoDownloadState::completed, "completed"},
        {AutoDownloadState::skipped, "skipped"},
        {AutoDownloadState::optedOut, "optedOut"},
        {AutoDownloadState::failed, "failed"},
    }};
};

} // namespace quill
