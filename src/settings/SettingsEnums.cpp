/*
 * Maps each dictation rewrite mode to the label shown to the user.
 */
#include "settings/SettingsEnums.h"

namespace quill {

QString displayName(DictationRewriteMode mode)
{
    switch (mode) {
    case DictationRewriteMode::transcriptionOnly:
        return QStringLiteral("Transcription Only");
    case DictationRewriteMode::cleanup:
        return QStringLiteral("Cleanup");
    case DictationRewriteMode::clarify:
        return QStringLiteral("Clarify");
    case DictationRewriteMode::polish:
        return QStringLiteral("Polish");
    }
    // Any value outside the four named modes gets an empty string.
    return {};
}

} // namespace quill
