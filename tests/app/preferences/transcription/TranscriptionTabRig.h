// The Transcription tab's world over fakes: a settings store that counts its saves, an
// authentication manager on a fake OpenAI and an in-memory keyring, and the model manager with
// the on-device service over the scripted engine on a temporary folder.
#pragma once

#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <functional>

namespace quill::test {

// Counts the writes of each key.
class CountingKeyValueStore final : public KeyValueStore
{
public:
    std::optional<QByteArray> value(const QString &key) const override { return m_inner.value(key); }
    bool setValue(const QString &key, const QByteArray &value) override
    {
        ++writes[key];
        return m_inner.setValue(key, value);
    }
    bool remove(const QString &key) override { return m_inner.remove(key); }
    bool contains(const QString &key) const override { return m_inner.contains(key); }
    QStringList keys() const override { return m_inner.keys(); }

    QHash<QString, int> writes;

private:
    InMemoryKeyValueStore m_inner;
};

struct TranscriptionTabRig
{
    TemporaryDataFolder folder;
    CountingKeyValueStore defaults;
    AppConfigStore config {defaults};
    FakeSecretStore secrets;
    FakeWebService openAI;
    AuthenticationManager auth {secrets, openAI.baseAddress()};
    FakeWhisperEngine engine;
    WhisperModelManager models {engine, folder.path(), {}};
    WhisperKitService onDevice {WhisperKitModel::smallEn, models, engine, nullptr};

    TranscriptionServiceDependencies dependencies() { return {onDevice, models, auth, QLocale(), {}}; }

    int sttSaves() const { return defaults.writes.value(AppConfigStore::sttConfigKey); }
    int defaultsSaves() const { return defaults.writes.value(AppConfigStore::globalDefaultsKey); }

    // Without saving, as another part of the application would leave it.
    void changeStt(const std::function<void(STTConfig &)> &change)
    {
        STTConfig c = config.sttConfig();
        change(c);
        config.setSttConfig(c);
    }

    // A complete model folder of the three entries the engine asks for, bytes each.
    void placeModel(WhisperKitModel model, qint64 bytes = 1000, int entries = 3)
    {
        const QDir dir(models.modelFolder(model));
        const QStringList required = engine.requiredModelFiles();
        for (int i = 0; i < entries; ++i) {
            QDir().mkpath(dir.filePath(required[i]));
            QFile file(dir.filePath(required[i] + QStringLiteral("/weights.bin")));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(bytes, 'w'));
        }
        models.scanDownloadedModels();
    }

    // Keys in the keyring, loaded as at start-up.
    void storeKeys(bool serviceKey, bool openAIKey)
    {
        if (serviceKey)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 QByteArray("qb_") + QByteArray(40, 'k'));
        if (openAIKey)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                                 QByteArray("sk-stored"));
        runTask(auth.loadStoredKeys());
    }

    std::optional<QByteArray> storedOpenAIKey() const
    {
        const auto it = secrets.items.constFind(
            {AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount});
        return it == secrets.items.constEnd() ? std::nullopt : std::optional(*it);
    }

    void answerKeyChecks(int status)
    {
        openAI.setHandler("GET", "/v1/models",
                          [status](const RecordedRequest &) { return FakeResponse::json(status, QByteArray("{}")); });
    }
};

} // namespace quill::test
