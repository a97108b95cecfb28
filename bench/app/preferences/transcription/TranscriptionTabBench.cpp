// The Transcription tab's updates: the model list after a store change that touches no model,
// after the downloaded set changes (two model folders of 1,000 files each walked), and the whole
// tab's in-place update and repaint after one published change.
#include "app/preferences/transcription/TranscriptionPreferencesView.h"
#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"
#include "platform/SecretStore.h"
#include "platform/WhisperEngine.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

using namespace quill;

// A model is one file; nothing is downloaded or loaded.
class FolderOnlyEngine final : public WhisperEngine
{
public:
    // Each model needs only model.bin. Downloading or loading a recognizer throws, so any path
    // that tries either fails.
    QStringList requiredModelFiles() const override { return {QStringLiteral("model.bin")}; }
    QCoro::Task<> downloadModel(QString, QString) override { throw std::runtime_error("not here"); }
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString) override
    {
        throw std::runtime_error("not here");
    }
};

// Holds nothing: every read returns a default result and writes are dropped.
class NoSecrets final : public SecretStore
{
public:
    QCoro::Task<SecretReadResult> read(QString, QString) override { co_return SecretReadResult {}; }
    QCoro::Task<> write(QString, QString, QByteArray) override { co_return; }
    QCoro::Task<bool> remove(QString, QString) override { co_return true; }
};

struct Tab
{
    // Writes model.bin plus part-1 to part-999, 64 bytes each (64,000 bytes per folder), then
    // rescans once so the manager sees both models as downloaded.
    Tab()
    {
        // Two downloaded models of 1,000 files each.
        for (const WhisperKitModel model : {WhisperKitModel::smallEn, WhisperKitModel::mediumEn}) {
            const QDir dir(models.modelFolder(model));
            QDir().mkpath(dir.path());
            for (int i = 0; i < 1000; ++i) {
                QFile file(dir.filePath(i == 0 ? QStringLiteral("model.bin") : QStringLiteral("part-%1").arg(i)));
                if (file.open(QIODevice::WriteOnly))
                    file.write(QByteArray(64, 'w'));
            }
        }
        models.scanDownloadedModels();
    }

    // Passes the on-device service, the manager, auth, a default QLocale and a default-constructed
    // last member.
    TranscriptionServiceDependencies dependencies() { return {onDevice, models, auth, QLocale(), {}}; }

    // A published change of the store that no model row shows.
    void flipMode()
    {
        // Alternates between byok and backendRouted, so every call is a real change for
        // setSttConfig to publish.
        STTConfig stt = config.sttConfig();
        stt.openAIWhisperMode = stt.openAIWhisperMode == OpenAIWhisperMode::byok ? OpenAIWhisperMode::backendRouted
                                                                                 : OpenAIWhisperMode::byok;
        config.setSttConfig(stt);
    }

    QTemporaryDir folder;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    NoSecrets secrets;
    AuthenticationManager auth {secrets, QStringLiteral("http://127.0.0.1:9")};
    FolderOnlyEngine engine;
    // Declared after the folder and the engine, which it is built from; onDevice comes last
    // because it takes both.
    WhisperModelManager models {engine, folder.path(), {}};
    WhisperKitService onDevice {WhisperKitModel::smallEn, models, engine, nullptr};
};

// The view model is built once, and each iteration changes the store, then reads the rows and the
// disk usage.
void BM_ModelListAfterUnrelatedStoreChange(benchmark::State &state)
{
    Tab tab;
    TranscriptionPreferencesViewModel vm(tab.config, tab.dependencies());
    for (auto _ : state) {
        tab.flipMode();
        benchmark::DoNotOptimize(vm.modelRows());
        benchmark::DoNotOptimize(vm.totalDiskUsage());
    }
}
BENCHMARK(BM_ModelListAfterUnrelatedStoreChange)->Unit(benchmark::kMicrosecond);

void BM_ModelListAfterDownloadedSetChange(benchmark::State &state)
{
    Tab tab;
    TranscriptionPreferencesViewModel vm(tab.config, tab.dependencies());
    for (auto _ : state) {
        // The signal is emitted directly with no files changed, so each iteration sees the same
        // two folders.
        Q_EMIT tab.models.downloadedModelsChanged();
        benchmark::DoNotOptimize(vm.modelRows());
        benchmark::DoNotOptimize(vm.totalDiskUsage());
    }
}
BENCHMARK(BM_ModelListAfterDownloadedSetChange)->Unit(benchmark::kMillisecond);

// The model list is expanded before the loop, so its rows are part of each layout. Toggling the
// loading flag makes every iteration a real change.
void BM_WholeTabAfterOnePublishedChange(benchmark::State &state)
{
    Tab tab;
    TranscriptionPreferencesView view(tab.config, tab.dependencies());
    view.resize(660, 900);
    view.show();
    view.viewModel().setModelListExpanded(true);
    QApplication::processEvents();
    for (auto _ : state) {
        // Published, refreshed in place, laid out and painted.
        tab.config.setLoadingTranscriptionService(!tab.config.isLoadingTranscriptionService());
        QApplication::processEvents();
        view.repaint();
    }
}
BENCHMARK(BM_WholeTabAfterOnePublishedChange)->Unit(benchmark::kMillisecond);

} // namespace
