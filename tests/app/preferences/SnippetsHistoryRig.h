// The Snippets and History tabs' world: real stores on a temporary data folder that a test can
// make unwritable (a file in the folder's place), a settings store that counts its saves, a
// manual clock, recorded toasts and a fake clipboard.
#pragma once

#include "app/preferences/history/HistoryViewModel.h"
#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"
#include "app/preferences/transcription/TranscriptionTabRig.h"
#include "settings/AppConfigStore.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "support/FakeDesktop.h"
#include "support/FakeToastPresenter.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>

namespace quill::test {

struct SnippetsHistoryRig
{
    TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("Quillbend"));
    ManualClock clock;
    CountingKeyValueStore defaults;
    AppConfigStore config {defaults};
    SnippetStore snippets {folder, clock};
    HistoryStore history {folder, clock};
    FakeToastPresenter toasts;
    FakePasteboard pasteboard;

    SnippetsPreferencesViewModel::Services snippetServices() { return {&config, &snippets, &toasts, &clock}; }
    HistoryViewModel::Services historyServices() { return {&history, &pasteboard, &toasts, &clock}; }

    int defaultsSaves() const { return defaults.writes.value(AppConfigStore::globalDefaultsKey); }

    Snippet snippet(const QString &trigger, const QString &content, bool enabled = true)
    {
        return Snippet {QUuid::createUuid(), trigger, content, enabled, clock.now(), clock.now()};
    }

    // Nothing can be written: a file takes the data folder's place.
    void breakDataFolder()
    {
        QDir(folder).removeRecursively();
        QFile file(folder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("in the way");
    }
    void repairDataFolder() { QFile::remove(folder); }

    // The snippets as the file has them.
    QList<Snippet> savedSnippets() const
    {
        QFile file(QDir(folder).filePath(QStringLiteral("snippets.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return SnippetData::fromJson(file.readAll()).snippets;
    }

    // A file of the test's own to import.
    QString exportFile(const QByteArray &bytes, const QString &name = QStringLiteral("export.json"))
    {
        const QString path = root.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    // An item as the dictation pipeline leaves it, made at the clock's time.
    void addHistory(const QString &text, std::optional<QString> appName = std::nullopt,
                    std::optional<QString> mode = std::nullopt, std::optional<QString> persona = std::nullopt,
                    std::optional<QStringList> cards = std::nullopt,
                    std::optional<QString> bundleId = QStringLiteral("org.example.editor"))
    {
        history.add(text, bundleId, appName, mode, persona, cards);
    }
};

} // namespace quill::test
