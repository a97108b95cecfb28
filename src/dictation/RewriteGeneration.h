// What becomes of a finished transcript: in transcription-only mode the transcript itself, its
// snippet triggers expanded; otherwise the web service's rewrite of it, streamed into the HUD's
// preview, typed into the target as it arrives, or collected whole and handed to the view model.
#pragma once

#include "dictation/DictationState.h"
#include "service/WritingSessionQueryRequest.h"
#include "settings/AppContext.h"
#include "settings/SettingsEnums.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace quill {

class APIError;
class DictationSessionControllerImpl;
class QuillbendAPIClientProtocol;

class RewriteGeneration
{
public:
    enum class Strategy { streamToPreview, streamToApp, collectWhole };

    static void processTranscription(std::shared_ptr<DictationSessionControllerImpl> controller, QString transcript);

    // The query's body for the transcript in a rewrite mode, with the collected context.
    static WritingSessionQueryRequest buildRequest(const DictationSessionControllerImpl &controller,
                                                   DictationRewriteMode mode, const QString &transcript,
                                                   const std::optional<AppContext> &context);
    // The HUD's error for a failed query: a 429 is the rate limit, with the reply's upgrade
    // address when its body says one; anything else a failed generation.
    static DictationError dictationError(const APIError &error);
    static DictationError dictationError(std::exception_ptr error);

private:
    static QCoro::Task<> generateText(std::shared_ptr<DictationSessionControllerImpl> controller,
                                      DictationRewriteMode mode, QString transcript, Strategy strategy);
    static QCoro::Task<> streamGeneration(std::shared_ptr<DictationSessionControllerImpl> controller,
                                          std::shared_ptr<QuillbendAPIClientProtocol> client,
                                          WritingSessionQueryRequest request, Strategy strategy);
};

} // namespace quill
