// What the Snippets tab of the preferences shows and does, without widgets: the global switch,
// the store's snippets as a list model, the editor sheet's state and its save, row toggles and
// deletions, the import of a launcher's export, and the red caption under the buttons, which
// tells a failed import or a failed save. Main thread only; the tab's local state dies with it.
// The work that grows with the snippets, an import's read, decode and merge and every save, runs
// off the main thread; its outcome comes back to it, and the list changes there in one step.
#pragma once

#include "app/preferences/IdentifiedListModel.h"
#include "settings/Snippet.h"
#include "settings/SnippetImport.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace quill {

class AppConfigStore;
class Clock;
class SnippetStore;
class ToastPresenter;
struct SnippetImportJob;

// The store's snippets in store order; a toggle or an edit changes one row.
class SnippetListModel final : public IdentifiedListModel<Snippet>
{
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, EnabledRole, ContentRole };

    explicit SnippetListModel(SnippetStore &store, QObject *parent = nullptr);
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    SnippetStore &m_store;
};

class SnippetsPreferencesViewModel final : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        AppConfigStore *config = nullptr;
        SnippetStore *snippets = nullptr;
        ToastPresenter *toasts = nullptr;
        Clock *clock = nullptr;
    };

    // What the editor sheet starts with.
    struct EditorValues
    {
        QString title;
        QString trigger;
        QString content;
        bool isEnabled = true;
        bool operator==(const EditorValues &) const = default;
    };

    // A file bigger than this is no snippet export.
    static constexpr qint64 maxImportBytes = 10 * 1024 * 1024;
    // A file this small is read and decoded at once, well within a frame: its error shows
    // without a wait. A larger one is read on a worker thread.
    static constexpr qint64 maxImportBytesReadAtOnce = 64 * 1024;
    static constexpr double toastSeconds = 2.0;

    explicit SnippetsPreferencesViewModel(Services services, QObject *parent = nullptr);

    SnippetListModel *model() const { return m_model; }
    bool isEmpty() const;

    bool snippetsEnabled() const;
    // Saves the settings when the value changes.
    void setSnippetsEnabled(bool enabled);

    // Row actions. Deleting asks nothing and removes every snippet carrying the id.
    void setEnabled(const QUuid &id, bool enabled);
    void deleteSnippet(const QUuid &id);

    // The editor sheet.
    bool isShowingEditor() const { return m_showingEditor; }
    const std::optional<Snippet> &editingSnippet() const { return m_editingSnippet; }
    void beginAdd();
    void beginEdit(const Snippet &snippet);
    EditorValues editorValues() const;
    // "Save" is offered while both texts hold more than white space; they are handed over as typed.
    static bool canSave(const QString &trigger, const QString &content);
    void saveEditor(const QString &trigger, const QString &content, bool isEnabled);
    void cancelEditor();

    // The import's file chooser and its outcome.
    bool isImporting() const { return m_isImporting; }
    void beginImport();
    // The chooser was closed without a file: the caption stays as it was.
    void importCancelled();
    // Reads, decodes and merges off the main thread (a small file is read here) and saves the
    // merged list in the background; once it is on disk the list shows it, with the toast. A
    // failure shows in the caption and changes nothing.
    void importFileChosen(const QString &path);
    // From a chosen file to its toast or caption; no other import starts meanwhile.
    bool isImportBusy() const { return m_importsRunning > 0 || !m_importsSaving.isEmpty(); }

    // The red caption under the buttons: a failed import or a failed save, none else.
    const std::optional<QString> &importError() const { return m_importError; }

    // A row's first line.
    static QString triggerTitle(const QString &trigger);

Q_SIGNALS:
    // Anything but the list's rows changed; the model says what happened to those.
    void changed();

private:
    void startImport(SnippetImportJob job);
    void importMerged(const SnippetImportJob &job);
    void importSaved(quint64 ticket, bool ok, bool applied, const QString &reason);
    // After a change was saved or not: a failure shows, a success clears an older failure's text.
    void saved(bool ok, const QString &reason);
    void setImportError(std::optional<QString> error, bool fromSave);

    Services m_services;
    SnippetListModel *m_model;
    bool m_showingEditor = false;
    std::optional<Snippet> m_editingSnippet;
    bool m_isImporting = false;
    std::optional<QString> m_importError;
    // The caption tells a save that failed; the next save that works takes it away.
    bool m_importErrorFromSave = false;
    // Imports being read, decoded or merged, and those whose save is under way, by its ticket.
    int m_importsRunning = 0;
    QList<std::pair<quint64, std::shared_ptr<const SnippetImportJob>>> m_importsSaving;
};

} // namespace quill
