// The user's OpenAI key through the Transcription tab's view model: a fake OpenAI that accepts,
// refuses or never answers, the states of the field, button and caption meanwhile, a check that
// ends after the tab closed, removal with a keyring that keeps the key, and a real round trip
// through a private keyring.
#include "app/preferences/transcription/TranscriptionTabRig.h"

#include "platform/linux/system/KeychainSecretStore.h"
#include "support/KeyringSuite.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;
using test::TranscriptionTabRig;
using test::waitUntil;
using VM = TranscriptionPreferencesViewModel;

// The caption the view model shows under the field when OpenAI answers 401, and also when a key
// with a leading or trailing blank is refused before any request goes out.
const QString invalidKeyText = QStringLiteral("Invalid OpenAI API key. Please check your key and try again.");

// Fixture for the TEST_F cases. The rig selects the remote service in own-key mode and caps
// validation at 2 s, well above the 300 ms pause answerSlowly adds, so each slow check still ends
// with OpenAI's answer and not a timeout.
class TranscriptionKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig.changeStt([](STTConfig &s) {
            s.selectedService = STTServiceType::openAIWhisper;
            s.openAIWhisperMode = OpenAIWhisperMode::byok;
        });
        rig.auth.setValidationLimit(2s);
    }

    // OpenAI takes its time over every check: long enough to look at the tab meanwhile.
    void answerSlowly(int status)
    {
        // setHandler replaces the route's handler on each call. A test can therefore call
        // answerSlowly again to change the next check's answer, as ANewSaveClearsTheOldErrorAtOnce
        // does going from 401 to 200.
        rig.openAI.setHandler("GET", "/v1/models", [status](const RecordedRequest &) {
            FakeResponse response = FakeResponse::json(status, QByteArray("{}"));
            response.pauseBeforeHead = 300ms;
            return response;
        });
    }

    TranscriptionTabRig rig;
};

// Each case builds its own rig, so requests() counts only that case's calls and no stored key
// leaks between cases.
TEST(TranscriptionKey, TheCheckDecidesBetweenTheConfiguredLineAndAnErrorUnderTheField)
{
    struct Case
    {
        const char *name;
        std::optional<int> status; // none: OpenAI never answers
        QString typed;
        std::optional<QString> error;
        // How many calls the fake OpenAI must record: 1 when the key is sent, 0 when the manager
        // refuses it first.
        int requests;
    };
    const Case cases[] = {
        {"accepted", 200, QStringLiteral("sk-good"), std::nullopt, 1},
        {"refused", 401, QStringLiteral("sk-bad"), invalidKeyText, 1},
        {"no answer", std::nullopt, QStringLiteral("sk-slow"), QStringLiteral("The request timed out."), 1},
        // Sent as typed: the manager refuses blanks before any request.
        {"leading blank", 200, QStringLiteral(" sk-good"), invalidKeyText, 0},
        {"trailing blank", 200, QStringLiteral("sk-good "), invalidKeyText, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionTabRig rig;
        rig.changeStt([](STTConfig &s) { s.openAIWhisperMode = OpenAIWhisperMode::byok; });
        // With a 500 ms limit, the 100 ms pause answers in time. The 30 s pause outlasts the
        // limit, which yields "The request timed out.".
        rig.auth.setValidationLimit(500ms);
        if (c.status) {
            rig.openAI.setHandler("GET", "/v1/models", [status = *c.status](const RecordedRequest &) {
                FakeResponse response = FakeResponse::json(status, QByteArray("{}"));
                response.pauseBeforeHead = 100ms;
                return response;
            });
        } else {
            rig.openAI.setHandler("GET", "/v1/models", [](const RecordedRequest &) {
                FakeResponse response = FakeResponse::json(200, QByteArray("{}"));
                response.pauseBeforeHead = 30s;
                return response;
            });
        }
        VM vm(rig.config, rig.dependencies());
        vm.setOpenAIKeyInput(c.typed);
        vm.saveKey();
        // The in-flight states are checked only for cases that send a request, since a key refused
        // before sending leaves no check to observe.
        if (c.requests > 0) {
            EXPECT_TRUE(vm.isValidatingKey());
            EXPECT_EQ(vm.saveButtonTitle(), QStringLiteral("Validating..."));
            EXPECT_FALSE(vm.isSaveEnabled());
            // The field stays editable during the check.
            vm.setOpenAIKeyInput(c.typed + QStringLiteral("x"));
            vm.setOpenAIKeyInput(c.typed);
            EXPECT_FALSE(vm.isSaveEnabled());
        }
        // The check ends by OpenAI's answer, by the manager's refusal, or by the 500 ms limit;
        // after that the button reads "Save" again.
        ASSERT_TRUE(waitUntil([&] { return !vm.isValidatingKey(); }));
        EXPECT_EQ(vm.saveButtonTitle(), QStringLiteral("Save"));
        EXPECT_EQ(vm.keyValidationError(), c.error);
        EXPECT_EQ(rig.openAI.requests().size(), c.requests);
        // On any error the typed text stays for correction, Save is offered again, and neither the
        // published state nor the keyring holds a key.
        if (c.error) {
            EXPECT_EQ(vm.openAIKeyInput(), c.typed);
            EXPECT_TRUE(vm.isSaveEnabled());
            EXPECT_FALSE(vm.hasOpenAIKey());
            EXPECT_FALSE(rig.storedOpenAIKey().has_value());
        } else {
            EXPECT_EQ(vm.openAIKeyInput(), QString());
            EXPECT_FALSE(vm.isSaveEnabled());
            EXPECT_TRUE(vm.hasOpenAIKey());
            EXPECT_EQ(rig.storedOpenAIKey(), c.typed.toUtf8());
            EXPECT_FALSE(vm.serviceRows()[2].showsWarning);
        }
        // The mode and the service are the user's to change, not the check's.
        EXPECT_EQ(rig.config.sttConfig().openAIWhisperMode, OpenAIWhisperMode::byok);
    }
}

TEST_F(TranscriptionKeyTest, ANewSaveClearsTheOldErrorAtOnce)
{
    // A refused first check leaves an error standing, so the second save can show that the error
    // is cleared.
    answerSlowly(401);
    VM vm(rig.config, rig.dependencies());
    vm.setOpenAIKeyInput(QStringLiteral("sk-first"));
    vm.saveKey();
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidatingKey(); }));
    ASSERT_EQ(vm.keyValidationError(), invalidKeyText);

    // The second save sends "sk-first" again, because a refused key stays in the field.
    answerSlowly(200);
    vm.saveKey();
    // The old error is gone as soon as saveKey returns, before the new 300 ms answer arrives.
    EXPECT_EQ(vm.keyValidationError(), std::nullopt);
    EXPECT_TRUE(vm.isValidatingKey());
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidatingKey(); }));
    EXPECT_TRUE(vm.hasOpenAIKey());
}

TEST_F(TranscriptionKeyTest, ACheckEndingAfterTheTabClosedStillStoresTheKey)
{
    answerSlowly(200);
    auto vm = std::make_unique<VM>(rig.config, rig.dependencies());
    vm->setOpenAIKeyInput(QStringLiteral("sk-later"));
    vm->saveKey();
    // The view model is destroyed while the answer is still pending. The wait below is on the
    // rig's manager, since no view model is left to ask.
    vm.reset();
    ASSERT_TRUE(waitUntil([&] { return rig.auth.hasOpenAIKey(); }));
    EXPECT_EQ(rig.storedOpenAIKey(), QByteArray("sk-later"));
}

// When keyringRefuses is set, the fake secret store fails removals. In both cases hasOpenAIKey
// drops at once; only the caption and the stored bytes differ.
TEST(TranscriptionKey, RemoveBringsBackTheFormOrSaysTheKeyringKeptTheKey)
{
    struct Case
    {
        const char *name;
        bool keyringRefuses;
        std::optional<QString> error;
        bool stillStored;
    };
    const Case cases[] = {
        {"removed", false, std::nullopt, false},
        {"keyring keeps it", true, QStringLiteral("Keyring error: -1"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionTabRig rig;
        rig.changeStt([](STTConfig &s) {
            s.selectedService = STTServiceType::openAIWhisper;
            s.openAIWhisperMode = OpenAIWhisperMode::byok;
        });
        // Per its use elsewhere, the arguments are signed-in and OpenAI key, so only an OpenAI key
        // is stored here.
        rig.storeKeys(false, true);
        rig.secrets.failRemovals = c.keyringRefuses;
        VM vm(rig.config, rig.dependencies());
        ASSERT_TRUE(vm.hasOpenAIKey());
        // This text must survive removal untouched, as checked below.
        vm.setOpenAIKeyInput(QStringLiteral("sk-left"));
        vm.removeKey();
        // The published key goes first.
        EXPECT_FALSE(vm.hasOpenAIKey());
        EXPECT_TRUE(vm.serviceRows()[2].showsWarning);
        ASSERT_TRUE(waitUntil([&] { return rig.secrets.removals == 1; }));
        // The refusal's caption arrives after the store fails, so that case waits up to 10 s. In
        // the removed case the expected value is no error, which already holds.
        EXPECT_TRUE(waitUntil([&] { return vm.keyValidationError() == c.error; }, c.error ? 10s : 100ms));
        EXPECT_EQ(vm.keyValidationError(), c.error);
        EXPECT_EQ(rig.storedOpenAIKey().has_value(), c.stillStored);
        EXPECT_EQ(vm.openAIKeyInput(), QStringLiteral("sk-left"));
        EXPECT_EQ(rig.config.sttConfig().openAIWhisperMode, OpenAIWhisperMode::byok);
        EXPECT_EQ(rig.config.sttConfig().selectedService, STTServiceType::openAIWhisper);
    }
}

using TranscriptionKeyInAKeyring = test::KeyringSuite;

// The real keychain store inside KeyringSuite replaces the rig's fake secrets, and the
// dependencies are assembled by hand around it.
TEST_F(TranscriptionKeyInAKeyring, ASavedKeyIsInTheKeyringUntilRemoved)
{
    test::TemporaryDataFolder folder;
    test::CountingKeyValueStore defaults;
    AppConfigStore config {defaults};
    STTConfig stt = config.sttConfig();
    stt.selectedService = STTServiceType::openAIWhisper;
    stt.openAIWhisperMode = OpenAIWhisperMode::byok;
    config.setSttConfig(stt);
    test::FakeWebService openAI;
    openAI.setHandler("GET", "/v1/models",
                      [](const RecordedRequest &) { return FakeResponse::json(200, QByteArray("{}")); });
    KeychainSecretStore keyring;
    // The manager validates against the fake OpenAI, which always answers 200 at once, so only the
    // keyring part is real.
    AuthenticationManager auth(keyring, openAI.baseAddress());
    test::FakeWhisperEngine engine;
    WhisperModelManager models(engine, folder.path(), {});
    WhisperKitService onDevice(WhisperKitModel::smallEn, models, engine, nullptr);
    VM vm(config, {onDevice, models, auth, QLocale(), {}});

    const QString key = QStringLiteral("sk-round-trip-7a1c");
    vm.setOpenAIKeyInput(key);
    vm.saveKey();
    // A longer limit than the rig tests use, since the write goes through the real keyring.
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidatingKey(); }, 30s));
    ASSERT_EQ(vm.keyValidationError(), std::nullopt);
    ASSERT_TRUE(vm.hasOpenAIKey());

    // Another reader of the keyring, as the next start would be.
    KeychainSecretStore reader;
    // A separate store instance reads under the same service and account constants the manager
    // writes to. A match means the key is in the keyring itself, not only cached in the manager.
    const SecretReadResult stored = test::runTask(
        reader.read(AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount));
    ASSERT_TRUE(stored.found());
    EXPECT_EQ(stored.data, key.toUtf8());

    vm.removeKey();
    EXPECT_FALSE(vm.hasOpenAIKey());
    // hasOpenAIKey is already false right after removeKey. The keyring entry goes later, so fresh
    // reads are polled until they report notFound.
    EXPECT_TRUE(waitUntil(
        [&] {
            const SecretReadResult read = test::runTask(
                reader.read(AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount));
            return read.status == SecretReadResult::Status::notFound;
        },
        30s));
    EXPECT_EQ(vm.keyValidationError(), std::nullopt);
    EXPECT_EQ(config.sttConfig().openAIWhisperMode, OpenAIWhisperMode::byok);
}

} // namespace
} // namespace quill
