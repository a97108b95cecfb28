// The diagnostic export over fakes: scripted process facts, the real services whose state the
// report shows (over a fake keyring, keyboard hook and microphone), a fixed clock, the log.
#pragma once

#include "app/ActivationPolicy.h"
#include "app/diagnostics/DiagnosticExporter.h"
#include "desktop/HotkeyManager.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/Logger.h"
#include "speech/AudioRecorder.h"
#include "speech/SoundManager.h"
#include "support/FakeAudioInput.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeProcessInspector.h"
#include "support/FakeSecretStore.h"
#include "support/FakeSoundPlayer.h"
#include "support/FakeSystemLog.h"
#include "support/FakeUrlOpener.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

namespace quill::test {

// Members are built in declaration order, and each one built on another comes after it: config
// after defaults, auth after secrets, hotkeys after defaults and hook, recorder after input and
// sounds.
struct DiagnosticExportRig
{
    // A given inspector, such as the real one, is passed to the exporter in place of the fake one.
    // The fake is still built and stays reachable as inspector.
    explicit DiagnosticExportRig(ProcessInspector *processInspector = nullptr)
    {
        // Routes the system log to the rig's log for the rig's life. The destructor clears it in
        // its body, before any member is destroyed.
        SystemLog::setSystem(&log);
        DiagnosticExporter::Services services;
        services.inspector = processInspector ? processInspector : &inspector;
        services.auth = &auth;
        services.hotkeys = &hotkeys;
        services.recorder = &recorder;
        services.config = &config;
        services.activation = &activation;
        services.urlOpener = &opener;
        services.clock = &clock;
        exporter = std::make_unique<DiagnosticExporter>(std::move(services));
    }
    ~DiagnosticExportRig()
    {
        // Deletes message boxes and file dialogs left open, so alerts from one case never show up
        // in visibleAlerts for the next. File dialogs are matched by class name.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(widget) || widget->inherits("QFileDialog"))
                delete widget;
        }
        SystemLog::setSystem(nullptr);
    }

    void signIn()
    {
        // A key of "qb_" plus 40 characters, loaded so the manager holds it as it would after a
        // real start.
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_") + QByteArray(40, 'k'));
        runTask(auth.loadStoredKeys());
    }

    // The alerts up now.
    static QList<QMessageBox *> visibleAlerts()
    {
        QList<QMessageBox *> alerts;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // Only visible boxes count, so hidden leftovers don't inflate the count.
            if (auto *alert = qobject_cast<QMessageBox *>(widget); alert && alert->isVisible())
                alerts.append(alert);
        }
        return alerts;
    }

    // What reached the log's "General" category, where the export writes.
    QStringList logLines() const
    {
        QStringList lines;
        for (const FakeSystemLog::Entry &entry : log.entries) {
            if (entry.category == LogCategory::general)
                lines << entry.message;
        }
        return lines;
    }

    static QString contentsOf(const QString &path)
    {
        QFile file(path);
        // An unreadable or missing file gives an empty string, which never equals a rendered
        // report.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }

    FakeSystemLog log;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    FakeKeyboardHook hook;
    HotkeyManager hotkeys {defaults, hook};
    FakeAudioInput input;
    FakeSoundPlayer player;
    SoundManager sounds {player};
    AudioRecorder recorder {input, sounds};
    ActivationPolicy activation;
    FakeUrlOpener opener;
    // The fixed time the tests also use for the expected file name and the launch-time fallback.
    ManualClock clock {QDateTime(QDate(2026, 12, 11), QTime(4, 12, 55), Qt::UTC)};
    FakeProcessInspector inspector;
    std::unique_ptr<DiagnosticExporter> exporter;
};

} // namespace quill::test
