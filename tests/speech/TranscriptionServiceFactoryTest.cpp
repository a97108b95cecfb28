// Service resolution as a table: for each service, model, models on disk, sign-in, OpenAI key,
// route and whether the user chose the service, the service used, whether it is a fallback,
// the reason and name, and the model the shared on-device service is left requesting.
#include "speech/TranscriptionServiceFactory.h"
#include "platform/MemoryPressureMonitor.h"
#include "service/AuthenticationManager.h"
#include "speech/OpenAIWhisperService.h"
#include "speech/SystemSpeechService.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeSecretStore.h"
#include "support/FakeSystemSpeechRecognizer.h"
#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;
using Model = WhisperKitModel;
using Mode = OpenAIWhisperMode;
using Type = STTServiceType;

namespace {

// One account, model folder and shared on-device service.
class Machine
{
public:
    // Each listed model is downloaded to the temporary folder, and a stored entry is placed in the
    // secret store for sign-in and for the OpenAI key, both before the authentication manager
    // loads its stored keys. A row's machine therefore already holds its models and credentials
    // when resolution runs.
    Machine(QList<Model> downloaded, bool signedIn, bool openAIKey)
    {
        // runTask finishes each download before the next starts, so every listed model is on disk
        // once the constructor returns.
        for (const Model model : downloaded)
            runTask(manager.downloadModel(model));
        if (signedIn)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 "qb_resolve0001");
        if (openAIKey)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                                 "sk-resolve");
        // This call comes after both inserts, so the manager reads whichever of the two entries
        // the row asked for.
        runTask(auth.loadStoredKeys());
    }

    // Hands resolution the shared on-device service, the model manager, the authentication
    // manager, US English as the locale, and a recognizer maker that records each locale it is
    // called with. The tests read those records to see whether the system recognizer was built,
    // and for which locale.
    TranscriptionServiceDependencies dependencies()
    {
        // This locale is the one the rows expect the system recognizer to be built for.
        return {onDevice, manager, auth, QLocale(QLocale::English, QLocale::UnitedStates),
                [this](const QLocale &locale) {
                    recognizerLocales.append(locale);
                    return std::make_shared<test::FakeSystemSpeechRecognizer>();
                }};
    }

    // Members are built in declaration order. The folder and engine come before the manager that
    // uses them, the manager before the on-device service, and the secret store before the
    // authentication manager, so reordering them would pass unbuilt objects to constructors.
    test::TemporaryDataFolder data;
    test::FakeWhisperEngine engine;
    WhisperModelManager manager {engine, data.path(), {}};
    // The shared service starts on smallEn; later checks rely on its current model staying smallEn
    // while only the requested model changes.
    WhisperKitService onDevice {Model::smallEn, manager, engine, nullptr};
    test::FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    QList<QLocale> recognizerLocales;
};

// Expected messages, used both as fallback reasons and as serviceNotReady messages, depending on
// the row.
const QString smallMissing = QStringLiteral("Model 'Small (English)' not downloaded");
const QString tinyMissing = QStringLiteral("Model 'Tiny (English)' not downloaded");
const QString baseMissing = QStringLiteral("Model 'Base (English)' not downloaded");
const QString notLoggedIn = QStringLiteral("Not logged in to Quillbend");
const QString noOpenAIKey = QStringLiteral("OpenAI API key not configured");

// One resolution case, with the inputs first and then the expected outcome.
struct Row
{
    // Asked for.
    Type type;
    Model model;
    Mode mode;
    bool userSelected;
    // The machine.
    QList<Model> downloaded;
    bool signedIn;
    bool openAIKey;
    // Answered: a service, or the error's message.
    std::optional<Type> service;
    // Checked only when the resolved service is an OpenAIWhisperService.
    std::optional<Mode> remoteMode;
    bool isFallback;
    std::optional<QString> reason; // fallback reason, or the error's message
    std::optional<QString> name;
    // The on-device service's requested model afterwards; it requested mediumEn before.
    std::optional<Model> requested;
};

// Builds the SCOPED_TRACE label from the row's inputs alone. Models on disk appear only as a
// count, so a row with smallEn and tinyEn downloaded, not chosen and signed in ends in " default
// on disk:2 signed-in".
std::string describe(const Row &row)
{
    return (toRaw(row.type) + QLatin1Char(' ') + toRaw(row.model) + QLatin1Char(' ') + toRaw(row.mode)
            + (row.userSelected ? QStringLiteral(" chosen") : QStringLiteral(" default")) + QStringLiteral(" on disk:")
            + QString::number(row.downloaded.size()) + (row.signedIn ? QStringLiteral(" signed-in") : QString())
            + (row.openAIKey ? QStringLiteral(" key") : QString()))
        .toStdString();
}

} // namespace

// Each row resolves once on a fresh machine and is checked against the expected service, fallback
// flag, reason, name and requested model.
TEST(TranscriptionServiceFactoryTest, ResolutionTable)
{
    // medium means resolution left the request that was set before it untouched; cleared means the
    // request was reset to none.
    const std::optional<Model> medium = Model::mediumEn; // left as it was
    const std::optional<Model> cleared = std::nullopt;
    // Example, the third row: smallEn is asked for by default, only tinyEn is on disk, and the
    // user is signed in with a key. The on-device service is kept, it falls back to tinyEn named
    // "Tiny (English)" with reason smallMissing, and its request becomes tinyEn. With nothing on
    // disk, the route and credentials then decide between the OpenAI service and the system
    // recognizer.
    const Row rows[] = {
        // The on-device service with its model: itself; the model it already holds clears the request.
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {Model::smallEn},
         false,
         false,
         Type::whisperKitLocal,
         {},
         false,
         {},
         {},
         cleared},
        {Type::whisperKitLocal,
         Model::largeV3,
         Mode::backendRouted,
         true,
         {Model::largeV3},
         false,
         false,
         Type::whisperKitLocal,
         {},
         false,
         {},
         {},
         Model::largeV3},
        // Default service, model missing: tiny model, then the remote route, then the system recognizer.
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {Model::tinyEn},
         true,
         true,
         Type::whisperKitLocal,
         {},
         true,
         smallMissing,
         QStringLiteral("Tiny (English)"),
         Model::tinyEn},
        {Type::whisperKitLocal,
         Model::baseEn,
         Mode::byok,
         false,
         {Model::smallEn, Model::tinyEn},
         false,
         false,
         Type::whisperKitLocal,
         {},
         true,
         baseMissing,
         QStringLiteral("Tiny (English)"),
         Model::tinyEn},
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {},
         true,
         false,
         Type::openAIWhisper,
         Mode::backendRouted,
         true,
         smallMissing,
         QStringLiteral("OpenAI Whisper API"),
         medium},
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::byok,
         false,
         {},
         false,
         true,
         Type::openAIWhisper,
         Mode::byok,
         true,
         smallMissing,
         QStringLiteral("OpenAI Whisper API"),
         medium},
        // The route configured decides: signed in, but no OpenAI key for byok.
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::byok,
         false,
         {},
         true,
         false,
         Type::appleSpeech,
         {},
         true,
         smallMissing,
         QStringLiteral("System Speech Recognition"),
         medium},
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {},
         false,
         true,
         Type::appleSpeech,
         {},
         true,
         smallMissing,
         QStringLiteral("System Speech Recognition"),
         medium},
        // The tiny model asked for and missing can't stand in for itself.
        {Type::whisperKitLocal,
         Model::tinyEn,
         Mode::backendRouted,
         false,
         {Model::smallEn},
         false,
         false,
         Type::appleSpeech,
         {},
         true,
         tinyMissing,
         QStringLiteral("System Speech Recognition"),
         medium},
        {Type::whisperKitLocal,
         Model::tinyEn,
         Mode::backendRouted,
         false,
         {},
         true,
         false,
         Type::openAIWhisper,
         Mode::backendRouted,
         true,
         tinyMissing,
         QStringLiteral("OpenAI Whisper API"),
         medium},
        // Chosen by the user: never replaced.
        {Type::whisperKitLocal,
         Model::smallEn,
         Mode::backendRouted,
         true,
         {Model::tinyEn},
         true,
         true,
         {},
         {},
         false,
         smallMissing,
         {},
         medium},
        // Remote service: ready on its route, else an error even when not chosen.
        {Type::openAIWhisper,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {},
         true,
         false,
         Type::openAIWhisper,
         Mode::backendRouted,
         false,
         {},
         {},
         medium},
        {Type::openAIWhisper,
         Model::smallEn,
         Mode::byok,
         true,
         {},
         false,
         true,
         Type::openAIWhisper,
         Mode::byok,
         false,
         {},
         {},
         medium},
        {Type::openAIWhisper,
         Model::smallEn,
         Mode::backendRouted,
         false,
         {Model::smallEn, Model::tinyEn},
         false,
         true,
         {},
         {},
         false,
         notLoggedIn,
         {},
         medium},
        {Type::openAIWhisper,
         Model::smallEn,
         Mode::byok,
         false,
         {Model::smallEn},
         true,
         false,
         {},
         {},
         false,
         noOpenAIKey,
         {},
         medium},
        {Type::openAIWhisper,
         Model::smallEn,
         Mode::byok,
         true,
         {},
         true,
         false,
         {},
         {},
         false,
         noOpenAIKey,
         {},
         medium},
        // The system recognizer is always ready here.
        {Type::appleSpeech,
         Model::largeV3,
         Mode::byok,
         false,
         {},
         false,
         false,
         Type::appleSpeech,
         {},
         false,
         {},
         {},
         medium},
        {Type::appleSpeech,
         Model::smallEn,
         Mode::backendRouted,
         true,
         {},
         false,
         false,
         Type::appleSpeech,
         {},
         false,
         {},
         {},
         medium},
    };
    // A new Machine per row keeps downloads, keys and recorded recognizer locales from leaking
    // between rows.
    for (const Row &row : rows) {
        SCOPED_TRACE(describe(row));
        Machine setup(row.downloaded, row.signedIn, row.openAIKey);
        // mediumEn is never downloaded in any row, so a row expecting medium shows that resolution
        // did not touch the request.
        setup.onDevice.setRequestedModel(Model::mediumEn);
        const auto dependencies = setup.dependencies();

        const ServiceResolutionResult result = TranscriptionServiceFactory::resolveService(
            row.type, row.model, row.mode, row.userSelected, dependencies);
        // Only the error rows have no service, and each of them supplies a reason, so
        // dereferencing it here holds for the table as written.
        if (!row.service) {
            const auto *error = std::get_if<ServiceResolutionError>(&result);
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, ServiceResolutionError::serviceNotReady(*row.reason));
        } else {
            const auto *resolution = std::get_if<ServiceResolution>(&result);
            ASSERT_TRUE(resolution);
            ASSERT_TRUE(resolution->service);
            EXPECT_EQ(resolution->service->serviceType(), *row.service);
            EXPECT_EQ(resolution->isFallback, row.isFallback);
            // A reason is expected only on fallback. Non-fallback rows must yield no reason even
            // though reason doubles as the error field.
            EXPECT_EQ(resolution->fallbackReason, row.isFallback ? row.reason : std::nullopt);
            EXPECT_EQ(resolution->fallbackServiceName, row.name);
            if (*row.service == Type::whisperKitLocal) {
                // Identity check: resolving to the on-device service must return the machine's own
                // instance, not a new one.
                EXPECT_EQ(resolution->service.get(), &setup.onDevice); // the shared one
            }
            // The remote route is checked only when the result really is the OpenAI service.
            if (const auto *remote = dynamic_cast<OpenAIWhisperService *>(resolution->service.get())) {
                EXPECT_EQ(std::optional(remote->mode()), row.remoteMode);
            }
            if (*row.service == Type::appleSpeech) {
                // Exactly one recognizer is made per resolution that ends on the system
                // recognizer, and it is made for the dependencies' locale.
                ASSERT_EQ(setup.recognizerLocales.size(), 1);
                EXPECT_EQ(setup.recognizerLocales.first(), QLocale(QLocale::English, QLocale::UnitedStates));
            }
        }
        // The requested model is checked on every row, including those that end in an error.
        EXPECT_EQ(setup.onDevice.requestedModel(), row.requested);
    }
}

// Readiness is checked against a machine with nothing and one with smallEn on disk, sign-in and a
// key.
TEST(TranscriptionServiceFactoryTest, ReadinessOfEachService)
{
    Machine nothing({}, false, false);
    Machine everything({Model::smallEn}, true, true);
    for (const Mode mode : {Mode::byok, Mode::backendRouted}) {
        // The system recognizer is asked about every model on both routes, on the empty machine.
        for (const Model model : allCases<Model>()) {
            // The system recognizer is ready whatever the model and route.
            const ServiceReadiness apple
                = TranscriptionServiceFactory::checkReadiness(Type::appleSpeech, model, mode, nothing.dependencies());
            EXPECT_TRUE(apple.isReady);
            EXPECT_FALSE(apple.reason);
        }
        const ServiceReadiness remote = TranscriptionServiceFactory::checkReadiness(Type::openAIWhisper, Model::smallEn,
                                                                                    mode, nothing.dependencies());
        EXPECT_FALSE(remote.isReady);
        // The route decides which credential is missing: byok reports the absent OpenAI key, and
        // backendRouted reports not being signed in.
        EXPECT_EQ(remote.reason, mode == Mode::byok ? noOpenAIKey : notLoggedIn);
        const ServiceReadiness ready = TranscriptionServiceFactory::checkReadiness(Type::openAIWhisper, Model::smallEn,
                                                                                   mode, everything.dependencies());
        EXPECT_TRUE(ready.isReady);
        EXPECT_FALSE(ready.reason);
    }
    // Even the fully equipped machine has only smallEn on disk, so largeV3 is not ready and names
    // its display name in the message.
    const ServiceReadiness local = TranscriptionServiceFactory::checkReadiness(Type::whisperKitLocal, Model::largeV3,
                                                                               Mode::byok, everything.dependencies());
    EXPECT_FALSE(local.isReady);
    EXPECT_EQ(local.reason, QStringLiteral("Model 'Large v3' not downloaded"));
}

// Checks which services makeService builds fresh and which it only points at.
TEST(TranscriptionServiceFactoryTest, MakesNewServicesExceptTheSharedOnDeviceOne)
{
    Machine setup({}, false, false);
    const auto dependencies = setup.dependencies();
    const auto first
        = TranscriptionServiceFactory::makeService(Type::appleSpeech, Model::smallEn, Mode::byok, dependencies);
    const auto second
        = TranscriptionServiceFactory::makeService(Type::appleSpeech, Model::smallEn, Mode::byok, dependencies);
    // Two calls with the same arguments give two distinct system services.
    EXPECT_NE(first, second);
    EXPECT_TRUE(dynamic_cast<SystemSpeechService *>(first.get()));
    const auto remote
        = TranscriptionServiceFactory::makeService(Type::openAIWhisper, Model::smallEn, Mode::byok, dependencies);
    EXPECT_TRUE(remote->requiresNetwork());
    EXPECT_EQ(dynamic_cast<OpenAIWhisperService &>(*remote).mode(), Mode::byok);

    // A service made for the caller has a real owner: a weak_ptr taken from it lives as long as
    // the handle and its copies.
    std::weak_ptr<TranscriptionService> watch = remote.owner();
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(remote.isShared());
    {
        auto copy = remote;
        // The original and the copy make two owners; the weak_ptr taken earlier adds none.
        EXPECT_EQ(copy.owner().use_count(), 2);
    }

    // The shared service is only referred to: nothing owns or deletes it through the handle.
    {
        // The handle lives only in this scope, so the check after it shows that ending the handle
        // left the shared service alive and unchanged.
        const auto local
            = TranscriptionServiceFactory::makeService(Type::whisperKitLocal, Model::baseEn, Mode::byok, dependencies);
        EXPECT_EQ(local.get(), &setup.onDevice);
        EXPECT_TRUE(local.isShared());
        EXPECT_FALSE(local.owner());
        // Making the local service records baseEn as its request, while the next check shows its
        // current model still smallEn.
        EXPECT_EQ(setup.onDevice.requestedModel(), Model::baseEn);
    }
    EXPECT_EQ(setup.onDevice.currentModel(), Model::smallEn);

    // A locale without a recognizer still gives the service, which then says why it can't be used.
    TranscriptionServiceDependencies none = dependencies;
    none.makeSpeechRecognizer = [](const QLocale &) { return std::shared_ptr<SystemSpeechRecognizer>(); };
    const auto unusable = TranscriptionServiceFactory::makeService(Type::appleSpeech, Model::smallEn, Mode::byok, none);
    // Building still succeeds; the missing recognizer only surfaces when prepare throws
    // SpeechRecognitionError.
    EXPECT_THROW(runTask(unusable->prepare()), SpeechRecognitionError);
}

TEST(TranscriptionServiceFactoryTest, FallbackNoticeSaysWhetherTheModelIsStillComing)
{
    // The handle is empty because the notice reads only the fallback flag, reason and name.
    const auto notice = [](bool isFallback, std::optional<QString> reason, std::optional<QString> name) {
        return TranscriptionServiceFactory::fallbackNotice(
            ServiceResolution {TranscriptionServiceHandle(), isFallback, std::move(reason), std::move(name)});
    };
    // No fallback, no notice.
    EXPECT_EQ(notice(false, std::nullopt, std::nullopt), std::nullopt);
    // A reason saying the model is still downloading gets the downloading wording; other reasons
    // get the not-downloaded wording.
    EXPECT_EQ(
        notice(true, QStringLiteral("Model 'Small (English)' is still downloading"), QStringLiteral("Tiny (English)")),
        QStringLiteral("Downloading your model — using Tiny (English)"));
    EXPECT_EQ(notice(true, QStringLiteral("Model 'Small (English)' not downloaded"),
                     QStringLiteral("System Speech Recognition")),
              QStringLiteral("Your model isn't downloaded — using System Speech Recognition"));
    // With no name given, the notice says "another service".
    EXPECT_EQ(notice(true, std::nullopt, std::nullopt),
              QStringLiteral("Your model isn't downloaded — using another service"));
}
