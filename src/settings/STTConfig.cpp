/*
 * Gives the speech-to-text enums their display names and model folder names, and converts
 * STTConfig to and from JSON. Scalar keys fall back to the member defaults when absent. The
 * downloaded-model list is checked element by element, so a single bad entry fails the whole
 * decode with an error path naming its index. The writer emits raw enum strings, the same form the
 * reader accepts back.
 */
#include "settings/STTConfig.h"

namespace quill {

QString displayName(STTServiceType type)
{
    switch (type) {
    case STTServiceType::whisperKitLocal:
        return QStringLiteral("WhisperKit (Local)");
    case STTServiceType::appleSpeech:
        // Shown to users: here it is the on-device PocketSphinx recognizer. The raw value stays.
        return QStringLiteral("System Speech Recognition");
    case STTServiceType::openAIWhisper:
        return QStringLiteral("OpenAI Whisper API");
    }
    // Reached only for a value outside the listed cases, which gives an empty name.
    return {};
}

QString displayName(WhisperKitModel model)
{
    switch (model) {
    case WhisperKitModel::tinyEn:
        return QStringLiteral("Tiny (English)");
    case WhisperKitModel::baseEn:
        return QStringLiteral("Base (English)");
    case WhisperKitModel::smallEn:
        return QStringLiteral("Small (English)");
    case WhisperKitModel::mediumEn:
        return QStringLiteral("Medium (English)");
    case WhisperKitModel::largeV3:
        return QStringLiteral("Large v3");
    }
    return {};
}

QString variantName(WhisperKitModel model)
{
    // For smallEn the raw value is "small.en", so this gives "openai_whisper-small.en".
    return QStringLiteral("openai_whisper-") + toRaw(model);
}

bool STTConfig::usesBackendTranscription() const
{
    // Both conditions must hold. The remote service in byok mode, or any other service, returns
    // false.
    return selectedService == STTServiceType::openAIWhisper && openAIWhisperMode == OpenAIWhisperMode::backendRouted;
}

STTConfig STTConfig::fromJson(const JsonReader &json)
{
    STTConfig c;
    c.selectedService =
        json.optEnum<STTServiceType>(QStringLiteral("selectedService")).value_or(STTServiceType::whisperKitLocal);
    c.whisperKitModel =
        json.optEnum<WhisperKitModel>(QStringLiteral("whisperKitModel")).value_or(WhisperKitModel::smallEn);

    // An absent list leaves the field empty. A present list must hold only strings that are known
    // raw values.
    const QString listKey = QStringLiteral("whisperKitDownloadedModels");
    if (const auto list = json.optArray(listKey)) {
        c.whisperKitDownloadedModels.reserve(list->size());
        for (qsizetype i = 0; i < list->size(); ++i) {
            const QJsonValue element = list->at(i);
            // Built before the checks so either error names the element. For example, the third
            // element is the list's key path followed by "[2]".
            const QString path = QStringLiteral("%1[%2]").arg(json.keyPath(listKey)).arg(i);
            // A null inside the list is not an absent key: it has no model to stand for.
            if (!element.isString())
                throw DecodingError(path, QStringLiteral("expected a string"));
            // fromRaw gives none for any string missing from the EnumTraits table, which throws
            // rather than skipping the entry.
            const auto model = fromRaw<WhisperKitModel>(element.toString());
            if (!model)
                throw DecodingError(path, QStringLiteral("unknown value \"%1\"").arg(element.toString()));
            // Order and duplicates are kept as read; this matters because equality compares the
            // list in order.
            c.whisperKitDownloadedModels.append(*model);
        }
    }

    c.openAIWhisperMode =
        json.optEnum<OpenAIWhisperMode>(QStringLiteral("openAIWhisperMode")).value_or(OpenAIWhisperMode::backendRouted);
    // While absent, the service counts as not chosen by the user, so the default may still be
    // replaced by a fallback.
    c.userSelectedService = json.boolean(QStringLiteral("userSelectedService"), false);
    c.autoDownloadState =
        json.optEnum<AutoDownloadState>(QStringLiteral("autoDownloadState")).value_or(AutoDownloadState::pending);
    return c;
}

JsonWriter STTConfig::toJsonWriter() const
{
    QJsonArray models;
    // Each model is written by its raw name, such as "tiny.en", so fromJson's loop reads it back
    // to the same value.
    for (const WhisperKitModel model : whisperKitDownloadedModels)
        models.append(toRaw(model));
    JsonWriter w;
    w.set(QStringLiteral("selectedService"), selectedService)
        .set(QStringLiteral("whisperKitModel"), whisperKitModel)
        .set(QStringLiteral("whisperKitDownloadedModels"), models)
        .set(QStringLiteral("openAIWhisperMode"), openAIWhisperMode)
        .set(QStringLiteral("userSelectedService"), userSelectedService)
        .set(QStringLiteral("autoDownloadState"), autoDownloadState);
    return w;
}

QByteArray STTConfig::toJson() const
{
    return toJsonWriter().toJson();
}

} // namespace quill
