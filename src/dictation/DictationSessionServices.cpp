/*
 * Holds one process-wide set of dictation services, installed by setShared and read by shared, and
 * offers the default pieces the application fills it with. useDesktop points the desktop seams at
 * a workspace and a text output, and each lambda keeps only references to them. Those two objects
 * must therefore outlive every copy of the set. setShared must run before any call to shared.
 */
#include "dictation/DictationSessionServices.h"

#include "desktop/TextOutputManager.h"
#include "platform/Workspace.h"
#include "service/QuillbendAPIClient.h"
#include "service/StreamingDictationTransport.h"
#include "speech/TranscriptionServiceFactory.h"

#include <optional>

namespace quill {

namespace {
std::optional<DictationSessionServices> &sharedServices()
{
    // A function-local static: built on the first call, and empty until setShared fills it.
    static std::optional<DictationSessionServices> services;
    return services;
}
} // namespace

DictationSessionServices::ServiceResolver DictationSessionServices::defaultServiceResolver()
{
    // The lambda reads the four fields at every call, so a later change to the configuration is
    // seen by the next resolution.
    return [](const STTConfig &config) {
        return TranscriptionServiceFactory::resolveService(config.selectedService, config.whisperKitModel,
                                                           config.openAIWhisperMode, config.userSelectedService);
    };
}

void DictationSessionServices::useDesktop(Workspace &workspace, TextOutputManager &textOutput)
{
    // Captured by reference, not copied: the workspace must outlive this set.
    isTerminated = [&workspace](const RunningApplication &target) { return workspace.isTerminated(target); };
    activate = [&workspace](RunningApplication target) { return workspace.activate(std::move(target)); };
    // The paste checks that the target is still in front at the chord.
    insertWholeText = [&textOutput](QString text, RunningApplication target) {
        return textOutput.insertText(std::move(text), std::move(target));
    };
    // Like insertWholeText, but the stillWanted check is passed through to the text output so a
    // cancelled insertion can put nothing in.
    insertWholeTextWhileWanted
        = [&textOutput](QString text, RunningApplication target, std::function<bool()> stillWanted) {
              return textOutput.insertText(std::move(text), std::move(target), std::move(stillWanted));
          };
    insertionProblem = [&textOutput] { return textOutput.problem(); };
    frontmostApplication = [&workspace] { return workspace.frontmostApplication(); };
}

std::shared_ptr<QuillbendAPIClientProtocol> DictationSessionServices::sharedAPIClient()
{
    return QuillbendAPIClient::sharedClient();
}

QCoro::Task<std::unique_ptr<StreamingDictationTransport>> DictationSessionServices::sharedTransport()
{
    return StreamingDictationTransport::makeForCurrentUser();
}

const DictationSessionServices &DictationSessionServices::shared()
{
    // Only asserted: shared() before setShared() is a start-up ordering error.
    Q_ASSERT_X(sharedServices().has_value(), "DictationSessionServices::shared", "installed at start-up");
    return *sharedServices();
}

// Replaces any set installed before; a reference got from shared() now sees the new set.
void DictationSessionServices::setShared(DictationSessionServices services) { sharedServices() = std::move(services); }

} // namespace quill
