// The settings that apply to one target application: per-application overrides merged
// over the global defaults. Computed, never stored.
#pragma once

#include "settings/GlobalDefaults.h"
#include "settings/PerAppConfig.h"

namespace quill {

struct EffectiveConfig
{
    std::optional<QString> personaId;
    QStringList knowledgeCardIds;
    OutputMode outputMode = OutputMode::autoPaste;
    ClipboardContextMode clipboardContextMode = ClipboardContextMode::recentOnly;
    bool includeSelection = true;
    bool includeURL = false;
    bool includeScreenshotOCR = false;
    DictationRewriteMode rewriteMode = DictationRewriteMode::polish;

    bool operator==(const EffectiveConfig &) const = default;

    // A present override wins whatever its value, an empty list or string included.
    static EffectiveConfig merge(const GlobalDefaults &global, const std::optional<PerAppConfig> &perApp);
};

} // namespace quill
