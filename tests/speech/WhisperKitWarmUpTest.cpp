// The warm-up of the on-device model in effect: which model that is, and that it is warmed up at
// the start, when a download brings it and after a switch, once each time it comes into effect.
#include "speech/WhisperKitWarmUp.h"

#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;

TEST(WhisperKitWarmUpTest, TheModelInEffectIsTheOneAResolutionWouldTake)
{
    using M = WhisperKitModel;
    struct Case
    {
        const char *name;
        STTServiceType service;
        bool userSelected;
        QSet<M> downloaded;
        std::optional<M> expected;
    };
    const Case cases[] = {
        {"chosen and on disk", STTServiceType::whisperKitLocal, true, {M::baseEn, M::tinyEn}, M::baseEn},
        {"default, missing: the tiny one", STTServiceType::whisperKitLocal, false, {M::tinyEn}, M::tinyEn},
        {"chosen, missing: none", STTServiceType::whisperKitLocal, true, {M::tinyEn}, std::nullopt},
        {"nothing on disk", STTServiceType::whisperKitLocal, false, {}, std::nullopt},
        {"another service", STTServiceType::openAIWhisper, true, {M::baseEn}, std::nullopt},
        {"the system's", STTServiceType::appleSpeech, false, {M::baseEn, M::tinyEn}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        STTConfig config;
        config.selectedService = c.service;
        config.whisperKitModel = M::baseEn;
        config.userSelectedService = c.userSelected;
        EXPECT_EQ(WhisperKitWarmUp::modelInEffect(config, c.downloaded), c.expected);
    }
}

namespace {

class WhisperKitWarmUpRigTest : public ::testing::Test
{
protected:
    void choose(STTServiceType type, WhisperKitModel model)
    {
        STTConfig stt = config.sttConfig();
        stt.selectedService = type;
        stt.whisperKitModel = model;
        stt.userSelectedService = true;
        config.setSttConfig(stt);
    }

    // The loads the warm-ups asked for have ended.
    bool loadsSettle(int count)
    {
        return test::waitUntil([&] { return engine.loadCount == count && service.isModelLoaded(); })
            && !test::waitUntil([&] { return engine.loadCount > count; }, std::chrono::milliseconds(50));
    }

    test::TemporaryDataFolder data;
    test::FakeWhisperEngine engine;
    WhisperModelManager manager {engine, data.path(), {}};
    WhisperKitService service {WhisperKitModel::smallEn, manager, engine, nullptr};
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
};

} // namespace

TEST_F(WhisperKitWarmUpRigTest, AtTheStartTheModelOnDiskIsLoaded)
{
    runTask(manager.downloadModel(WhisperKitModel::baseEn));
    choose(STTServiceType::whisperKitLocal, WhisperKitModel::baseEn);
    WhisperKitWarmUp warmUp(config, manager, service);
    ASSERT_TRUE(loadsSettle(1));
    EXPECT_EQ(service.currentModel(), WhisperKitModel::baseEn);
}

TEST_F(WhisperKitWarmUpRigTest, ADownloadOrASwitchBringsTheWarmUpOnlyForTheModelInEffect)
{
    choose(STTServiceType::whisperKitLocal, WhisperKitModel::baseEn);
    WhisperKitWarmUp warmUp(config, manager, service);
    // Nothing on disk, nothing loaded.
    EXPECT_FALSE(test::waitUntil([&] { return engine.loadCount > 0; }, std::chrono::milliseconds(100)));

    runTask(manager.downloadModel(WhisperKitModel::baseEn));
    ASSERT_TRUE(loadsSettle(1));
    EXPECT_EQ(service.currentModel(), WhisperKitModel::baseEn);

    // Another model's download changes nothing.
    runTask(manager.downloadModel(WhisperKitModel::smallEn));
    EXPECT_TRUE(loadsSettle(1));

    choose(STTServiceType::whisperKitLocal, WhisperKitModel::smallEn);
    ASSERT_TRUE(loadsSettle(2));
    EXPECT_EQ(service.currentModel(), WhisperKitModel::smallEn);

    // Away and back to the model still loaded: nothing to do.
    choose(STTServiceType::appleSpeech, WhisperKitModel::smallEn);
    choose(STTServiceType::whisperKitLocal, WhisperKitModel::smallEn);
    EXPECT_TRUE(loadsSettle(2));

    // Let go for being idle, it stays so through changes that leave it in effect.
    service.unloadModel();
    STTConfig stt = config.sttConfig();
    stt.openAIWhisperMode = OpenAIWhisperMode::byok;
    config.setSttConfig(stt);
    EXPECT_FALSE(test::waitUntil([&] { return engine.loadCount > 2; }, std::chrono::milliseconds(100)));
}
