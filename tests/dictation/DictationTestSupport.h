// Shared pieces of the dictation tests: a controller that records what the view model asks of
// it, and a view model wired to fakes.
#pragma once

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionController.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"

#include "support/FakeUrlOpener.h"
#include "support/ManualSleeper.h"

#include <QStringList>

#include <memory>

namespace quill::test {

class RecordingController final : public DictationSessionController
{
public:
    // "start", "stop", "cancel", "process:<text>", "insert:<text>".
    QStringList calls;
    bool insertSucceeds = true;
    std::optional<QString> generated;
    std::function<void()> onStart;

    std::optional<QString> lastGeneratedText() const override { return generated; }
    void startDictation() override
    {
        calls.append(QStringLiteral("start"));
        if (onStart)
            onStart();
    }
    void stopDictation() override { calls.append(QStringLiteral("stop")); }
    void cancel() override { calls.append(QStringLiteral("cancel")); }
    void processTranscription(const QString &transcript) override
    {
        calls.append(QStringLiteral("process:") + transcript);
    }
    QCoro::Task<bool> insertText(QString text) override
    {
        calls.append(QStringLiteral("insert:") + text);
        co_return insertSucceeds;
    }
};

struct ViewModelRig
{
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    ManualClock clock;
    DictationLatencyTracker latency {clock};
    FakeUrlOpener opener;
    ManualSleeper sleeper;
    QList<std::shared_ptr<RecordingController>> controllers;

    DictationHUDViewModelDependencies dependencies()
    {
        DictationHUDViewModelDependencies result;
        result.config = &config;
        result.latencyTracker = &latency;
        result.urlOpener = &opener;
        result.clock = &clock;
        result.sleep = sleeper.sleeper();
        result.controllerFactory = [this](DictationHUDViewModel &) -> std::shared_ptr<DictationSessionController> {
            auto controller = std::make_shared<RecordingController>();
            controllers.append(controller);
            return controller;
        };
        return result;
    }

    RecordingController *lastController() const { return controllers.isEmpty() ? nullptr : controllers.last().get(); }
};

} // namespace quill::test
