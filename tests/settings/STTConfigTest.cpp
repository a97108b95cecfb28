/*
 * Unit tests for STTConfig's JSON decoding and encoding, its equality, its backend-transcription
 * check, and the raw-value and display-name helpers for its enums. Each test builds configurations
 * field by field, or through makeConfig, and compares them with JSON text or with each other.
 * Decoding failures surface as DecodingError, which tryDecode turns into an empty optional, so
 * failing and succeeding documents fit in one table.
 */
#include "settings/STTConfig.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace quill;

namespace quill {
// Lets GoogleTest print a configuration as its JSON encoding when an expectation fails. It sits in
// namespace quill so argument-dependent lookup finds it, and maybe_unused avoids an
// unused-function warning for this static helper.
[[maybe_unused]] static void PrintTo(const STTConfig &config, std::ostream *os)
{
    *os << config.toJson().toStdString();
}
} // namespace quill

namespace {

// Sets all six fields, so a test can state a whole non-default configuration in one call; the
// downloaded list is taken by value and moved in.
STTConfig makeConfig(STTServiceType service, WhisperKitModel model, QList<WhisperKitModel> downloaded,
                     OpenAIWhisperMode mode, bool userSelected, AutoDownloadState state)
{
    STTConfig c;
    c.selectedService = service;
    c.whisperKitModel = model;
    c.whisperKitDownloadedModels = std::move(downloaded);
    c.openAIWhisperMode = mode;
    c.userSelectedService = userSelected;
    c.autoDownloadState = state;
    return c;
}

// Only DecodingError becomes std::nullopt and any other exception still escapes and fails the
// test, so a case expecting nothing checks that the document is rejected in the expected way.
std::optional<STTConfig> tryDecode(const QByteArray &json)
{
    try {
        return STTConfig::fromJson(json);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

} // namespace

TEST(STTConfig, Decoding)
{
    using M = WhisperKitModel;
    // Each expected value below starts from the defaults and changes only the fields its JSON
    // sets, so a passing case also shows that every absent or null key kept its default.
    const STTConfig defaults;
    STTConfig apple;
    apple.selectedService = STTServiceType::appleSpeech;
    STTConfig byok;
    byok.openAIWhisperMode = OpenAIWhisperMode::byok;
    STTConfig ordered;
    // Not in enum order, so the case shows that the decoded list keeps the document's order rather
    // than sorting it.
    ordered.whisperKitDownloadedModels = {M::largeV3, M::tinyEn, M::baseEn};
    const STTConfig everything = makeConfig(STTServiceType::openAIWhisper, M::mediumEn, {M::tinyEn, M::mediumEn},
                                            OpenAIWhisperMode::byok, true, AutoDownloadState::inProgress);

    struct Case
    {
        const char *json;
        std::optional<STTConfig> expected; // nothing: the whole document fails
    };
    // An empty array decodes to the defaults because the default downloaded list is empty, as the
    // encoding test shows. Raw values are matched exactly: "Small.en" and "in_progress" differ
    // from the accepted "small.en" and "inProgress" only in case or spelling style, and both are
    // rejected. Empty or truncated text fails like a value of the wrong type.
    const Case cases[] = {
        // Absent and null keys take their defaults.
        {"{}", defaults},
        {R"({"selectedService": "apple_speech"})", apple},
        {R"({"whisperKitModel": null})", defaults},
        {R"({"selectedService": null, "whisperKitModel": null, "whisperKitDownloadedModels": null,
             "openAIWhisperMode": null, "userSelectedService": null, "autoDownloadState": null})",
         defaults},
        {R"({"openAIWhisperMode": "byok", "someFutureKey": [1, 2]})", byok},
        {R"({"whisperKitDownloadedModels": []})", defaults},
        {R"({"whisperKitDownloadedModels": ["large-v3", "tiny.en", "base.en"]})", ordered},
        {R"({"selectedService": "openai_whisper", "whisperKitModel": "medium.en",
             "whisperKitDownloadedModels": ["tiny.en", "medium.en"], "openAIWhisperMode": "byok",
             "userSelectedService": true, "autoDownloadState": "inProgress"})",
         everything},
        // Unknown raw values fail the whole document, inside the list too.
        {R"({"whisperKitModel": "small"})", std::nullopt},
        {R"({"whisperKitModel": "Small.en"})", std::nullopt},
        {R"({"whisperKitDownloadedModels": ["tiny.en", "large-v2"]})", std::nullopt},
        {R"({"selectedService": "whisperKitLocal"})", std::nullopt},
        {R"({"openAIWhisperMode": "backendRouted"})", std::nullopt},
        {R"({"autoDownloadState": "in_progress"})", std::nullopt},
        // So do values of another JSON type.
        {R"({"selectedService": 0})", std::nullopt},
        {R"({"whisperKitModel": ["small.en"]})", std::nullopt},
        {R"({"whisperKitDownloadedModels": "tiny.en"})", std::nullopt},
        {R"({"whisperKitDownloadedModels": {"0": "tiny.en"}})", std::nullopt},
        {R"({"whisperKitDownloadedModels": ["tiny.en", 1]})", std::nullopt},
        {R"({"whisperKitDownloadedModels": ["tiny.en", null]})", std::nullopt},
        {R"({"userSelectedService": "true"})", std::nullopt},
        {R"({"userSelectedService": 1})", std::nullopt},
        {R"({"autoDownloadState": false})", std::nullopt},
        // And documents that are not an object.
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {"\"whisperkit_local\"", std::nullopt},
        {"", std::nullopt},
        {R"({"selectedService": "apple_speech")", std::nullopt},
    };
    for (const Case &c : cases) {
        // Adds the JSON text to any failure message, so a failing row can be told apart even
        // though all rows share one EXPECT_EQ.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(tryDecode(c.json), c.expected);
    }
}

// The default encoding pins each default: whisperkit_local, small.en, an empty list, backend,
// false and pending. The expected text is compact with no spaces, so any change in key order or
// formatting fails the test.
TEST(STTConfig, EncodesAllSixKeysAsRawValues)
{
    // All six, in the order of the configuration's fields.
    EXPECT_EQ(STTConfig().toJson(),
              QByteArray(R"({"selectedService":"whisperkit_local","whisperKitModel":"small.en",)"
                         R"("whisperKitDownloadedModels":[],"openAIWhisperMode":"backend",)"
                         R"("userSelectedService":false,"autoDownloadState":"pending"})"));

    const STTConfig config =
        makeConfig(STTServiceType::appleSpeech, WhisperKitModel::largeV3,
                   {WhisperKitModel::largeV3, WhisperKitModel::tinyEn}, OpenAIWhisperMode::byok, true,
                   AutoDownloadState::optedOut);
    EXPECT_EQ(config.toJson(),
              QByteArray(R"({"selectedService":"apple_speech","whisperKitModel":"large-v3",)"
                         R"("whisperKitDownloadedModels":["large-v3","tiny.en"],"openAIWhisperMode":"byok",)"
                         R"("userSelectedService":true,"autoDownloadState":"optedOut"})"));
    // Decoding the encoding must give back an equal configuration, so every raw value the encoder
    // writes is one the decoder accepts, and the list order survives.
    EXPECT_EQ(STTConfig::fromJson(config.toJson()), config);
}

TEST(STTConfig, EqualityComparesModelListsInOrder)
{
    STTConfig a;
    STTConfig b;
    a.whisperKitDownloadedModels = {WhisperKitModel::tinyEn, WhisperKitModel::smallEn};
    b.whisperKitDownloadedModels = {WhisperKitModel::smallEn, WhisperKitModel::tinyEn};
    // The same elements in another order count as unequal, which matches the decoder keeping list
    // order.
    EXPECT_NE(a, b);
    b.whisperKitDownloadedModels = a.whisperKitDownloadedModels;
    EXPECT_EQ(a, b);
}

TEST(STTConfig, UsesBackendTranscriptionOnlyForTheBackendRoutedRemoteService)
{
    // Walks all three services against both modes, six combinations, of which only openAIWhisper
    // with backendRouted must report true.
    for (const STTServiceType service : allCases<STTServiceType>()) {
        for (const OpenAIWhisperMode mode : {OpenAIWhisperMode::byok, OpenAIWhisperMode::backendRouted}) {
            SCOPED_TRACE(toRaw(service).toStdString() + " " + toRaw(mode).toStdString());
            STTConfig c;
            c.selectedService = service;
            c.openAIWhisperMode = mode;
            EXPECT_EQ(c.usesBackendTranscription(),
                      service == STTServiceType::openAIWhisper && mode == OpenAIWhisperMode::backendRouted);
        }
    }
}

TEST(STTConfig, ModelsAndServicesByRawValue)
{
    EXPECT_EQ(fromRaw<WhisperKitModel>(QStringLiteral("small.en")), WhisperKitModel::smallEn);
    // fromRaw does not fold case, trim whitespace or strip the variant prefix, and it rejects an
    // empty string.
    for (const char *raw : {"Small.en", "small", "", "small.en ", "openai_whisper-small.en"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(fromRaw<WhisperKitModel>(QString::fromUtf8(raw)), std::nullopt);
    }

    struct ModelRow
    {
        WhisperKitModel model;
        const char *raw;
        const char *displayName;
    };
    const ModelRow models[] = {
        {WhisperKitModel::tinyEn, "tiny.en", "Tiny (English)"},
        {WhisperKitModel::baseEn, "base.en", "Base (English)"},
        {WhisperKitModel::smallEn, "small.en", "Small (English)"},
        {WhisperKitModel::mediumEn, "medium.en", "Medium (English)"},
        {WhisperKitModel::largeV3, "large-v3", "Large v3"},
    };
    QList<WhisperKitModel> order;
    for (const ModelRow &row : models) {
        SCOPED_TRACE(row.raw);
        order.append(row.model);
        EXPECT_EQ(toRaw(row.model), QString::fromUtf8(row.raw));
        EXPECT_EQ(displayName(row.model), QString::fromUtf8(row.displayName));
        // For example, large-v3 gives "openai_whisper-large-v3": the variant name is the raw value
        // behind a fixed prefix.
        EXPECT_EQ(variantName(row.model), QStringLiteral("openai_whisper-") + QString::fromUtf8(row.raw));
    }
    // order is built from the table rows, so allCases must list the models in exactly this order,
    // from tiny to large.
    EXPECT_EQ(allCases<WhisperKitModel>(), order);

    // Services are also listed in a fixed order, with the local service first.
    EXPECT_EQ(allCases<STTServiceType>(), (QList<STTServiceType>{STTServiceType::whisperKitLocal,
                                                                   STTServiceType::appleSpeech,
                                                                   STTServiceType::openAIWhisper}));
    EXPECT_EQ(displayName(STTServiceType::whisperKitLocal), QStringLiteral("WhisperKit (Local)"));
    EXPECT_EQ(displayName(STTServiceType::appleSpeech), QStringLiteral("System Speech Recognition"));
    EXPECT_EQ(displayName(STTServiceType::openAIWhisper), QStringLiteral("OpenAI Whisper API"));
}
