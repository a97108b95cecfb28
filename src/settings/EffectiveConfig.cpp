/*
 * Builds the settings for one target application. It copies every global default first, then lets
 * each per-application value that is present replace its counterpart. An absent per-application
 * config leaves the globals as they are.
 */
#include "settings/EffectiveConfig.h"

namespace quill {

EffectiveConfig EffectiveConfig::merge(const GlobalDefaults &global, const std::optional<PerAppConfig> &perApp)
{
    EffectiveConfig e;
    e.personaId = global.defaultPersonaId;
    e.knowledgeCardIds = global.defaultKnowledgeCardIds;
    e.outputMode = global.defaultOutputMode;
    e.clipboardContextMode = global.clipboardContextMode;
    e.includeSelection = global.selectionContextEnabled;
    e.includeURL = global.urlContextEnabled;
    e.includeScreenshotOCR = global.screenshotOCRContextEnabled;
    e.rewriteMode = global.rewriteMode;
    if (!perApp)
        return e;

    // Only a present persona replaces the global one; an absent one keeps the default.
    if (perApp->personaId)
        e.personaId = perApp->personaId;
    // A present list wins even when empty: an app that last used no cards gets none, not the
    // global ones.
    e.knowledgeCardIds = perApp->lastUsedKnowledgeCardIds.value_or(e.knowledgeCardIds);
    e.outputMode = perApp->outputMode.value_or(e.outputMode);
    e.clipboardContextMode = perApp->clipboardContextMode.value_or(e.clipboardContextMode);
    e.includeSelection = perApp->useSelectionContext.value_or(e.includeSelection);
    e.includeURL = perApp->useURLContext.value_or(e.includeURL);
    e.includeScreenshotOCR = perApp->useScreenshotOCRContext.value_or(e.includeScreenshotOCR);
    e.rewriteMode = perApp->rewriteMode.value_or(e.rewriteMode);
    return e;
}

} // namespace quill
