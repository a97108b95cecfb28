// The speech-to-text configuration, stored as the "sttConfig" document, and the
// enumerations it is made of.
#pragma once

#include "platform/Json.h"
#include "settings/SettingsEnums.h"

#include <QList>

namespace quill {

// The chosen transcription service.
enum class STTServiceType { whisperKitLocal, appleSpeech, openAIWhisper };

// The on-device models; smallEn is the default and the one downloaded automatically,
// tinyEn ships with the application.
enum class WhisperKitModel { tinyEn, baseEn, smallEn, mediumEn, largeV3 };

// The route of the remote Whisper service: straight to OpenAI with the user's own key, or
// through the Quillbend backend with the service key.
enum class OpenAIWhisperMode { byok, backendRouted };

QString displayName(STTServiceType type);
QString displayName(WhisperKitModel model);
// Names the model's folder on disk and the variant the download client fetches.
QString variantName(WhisperKitModel model);

template<>
struct EnumTraits<STTServiceType>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<STTServiceType, std::string_view>, 3> values{{
        {STTServiceType::whisperKitLocal, "whisperkit_local"},
        {STTServiceType::appleSpeech, "apple_speech"},
        {STTServiceType::openAIWhisper, "openai_whisper"},
    }};
};

template<>
struct EnumTraits<WhisperKitModel>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<WhisperKitModel, std::string_view>, 5> values{{
        {WhisperKitModel::tinyEn, "tiny.en"},
        {WhisperKitModel::baseEn, "base.en"},
        {WhisperKitModel::smallEn, "small.en"},
        {WhisperKitModel::mediumEn, "medium.en"},
        {WhisperKitModel::largeV3, "large-v3"},
    }};
};

template<>
struct EnumTraits<OpenAIWhisperMode>
{
    static constexpr bool listsAllCases = false;
    static constexpr std::array<std::pair<OpenAIWhisperMode, std::string_view>, 2> values{{
        {OpenAIWhisperMode::byok, "byok"},
        {OpenAIWhisperMode::backendRouted, "backend"},
    }};
};

struct STTConfig
{
    STTServiceType selectedService = STTServiceType::whisperKitLocal;
    WhisperKitModel whisperKitModel = WhisperKitModel::smallEn;
    // As the settings store records them; the model manager's list, read from disk, is
    // what service resolution trusts.
    QList<WhisperKitModel> whisperKitDownloadedModels;
    OpenAIWhisperMode openAIWhisperMode = OpenAIWhisperMode::backendRouted;
    // While false, the default on-device service may be replaced by a fallback.
    bool userSelectedService = false;
    AutoDownloadState autoDownloadState = AutoDownloadState::pending;

    // Model lists compare element by element, in order.
    bool operator==(const STTConfig &) const = default;

    // The dictation takes the combined upload path when this holds.
    bool usesBackendTranscription() const;

    // Every key is optional; throws DecodingError on a wrong type or an unknown raw value,
    // inside the model list too.
    static STTConfig fromJson(const JsonReader &json);
    static STTConfig fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
    // Keys in field order.
    JsonWriter toJsonWriter() const;
    QByteArray toJson() const;
};

} // namespace quill
