/*
 * Carries out the Snippets tab's logic over the snippet store and the settings. Row actions and
 * the editor change the store and save in the background; each outcome comes back through the
 * store's signals and ends in changed(), which the view reads. An import travels as a
 * SnippetImportJob: it is read here or on a worker, then decoded and merged on a worker against a
 * snapshot of the list and its revision, and finally saved with that revision. If the list moved
 * in the meantime, the decoded items are merged again. The caption holds at most one error and
 * records whether a failed save set it.
 */
#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include "dictation/ToastPresenter.h"
#include "platform/Clock.h"
#include "settings/AppConfigStore.h"
#include "settings/BoundedFileRead.h"
#include "settings/DebugLog.h"
#include "settings/SnippetStore.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QScopeGuard>
#include <QtConcurrent>

#include <algorithm>

namespace quill {

// An import on its way: the file, read and decoded (here or on a worker), then merged on a worker
// into a copy of the list as it was at some revision.
struct SnippetImportJob
{
    QString path;
    QDateTime now;
    // Set once the file is decoded; a job that has it skips reading.
    std::optional<QList<SnippetImportItem>> items;
    QList<Snippet> snippets;
    // The store's revision when snippets was copied; the merge is kept only while the store still
    // has it.
    quint64 revision = 0;
    // The outcome: an error for the caption, or the merged list and its counts.
    std::optional<QString> error;
    SnippetImportResult result;
};

namespace {

void readImport(SnippetImportJob &job)
{
    // A small file already read on the main thread, or a job merged again with its items carried
    // over, arrives here with items set and is not read twice.
    if (job.items || job.error)
        return;
    const BoundedFileRead file = readBoundedRegularFile(job.path, SnippetsPreferencesViewModel::maxImportBytes);
    switch (file.outcome) {
    // A file that isn't regular gets the same size message as one that is too large.
    case BoundedFileRead::Outcome::notRegularOrTooLarge:
        job.error = QStringLiteral("The file is too large to be a snippet export");
        return;
    case BoundedFileRead::Outcome::failed:
        job.error = file.error;
        return;
    case BoundedFileRead::Outcome::read:
        break;
    }
    // Both decode errors become caption text; the job then has no items, and runImport skips the
    // merge.
    try {
        job.items = SnippetStore::decodeImport(file.data);
    } catch (const SnippetImportError &error) {
        job.error = error.description();
    } catch (const SnippetImportLimitError &error) {
        job.error = error.description();
    }
}

// Runs on a worker with its own copy of the job and hands the whole job back; the merge works on
// job.snippets, never on the store.
SnippetImportJob runImport(SnippetImportJob job)
{
    readImport(job);
    if (job.items)
        job.result = SnippetStore::mergeImport(job.snippets, *job.items, job.now);
    return job;
}

} // namespace

SnippetListModel::SnippetListModel(SnippetStore &store, QObject *parent)
    : IdentifiedListModel<Snippet>(parent)
    , m_store(store)
{
    // Filled at once and refilled from the store on each snippetsChanged.
    setRows(m_store.snippets());
    connect(&m_store, &SnippetStore::snippetsChanged, this, [this] { setRows(m_store.snippets()); });
}

QVariant SnippetListModel::data(const QModelIndex &index, int role) const
{
    // An invalid index, or one with a parent, gets an empty value.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Snippet &snippet = rows().at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return SnippetsPreferencesViewModel::triggerTitle(snippet.trigger);
    case IdRole:
        return snippet.id;
    case EnabledRole:
        return snippet.isEnabled;
    case ContentRole:
        return snippet.content;
    default:
        return {};
    }
}

SnippetsPreferencesViewModel::SnippetsPreferencesViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_model(new SnippetListModel(*services.snippets, this))
{
    connect(m_services.config, &AppConfigStore::globalDefaultsChanged, this, &SnippetsPreferencesViewModel::changed);
    // The empty state follows the list.
    connect(m_services.snippets, &SnippetStore::snippetsChanged, this, &SnippetsPreferencesViewModel::changed);
    // The save's ticket is not used here; any save's outcome updates the caption.
    connect(m_services.snippets, &SnippetStore::saveFinished, this,
            [this](quint64, bool ok, const QString &reason) { saved(ok, reason); });
    connect(m_services.snippets, &SnippetStore::importSaved, this, &SnippetsPreferencesViewModel::importSaved);
}

bool SnippetsPreferencesViewModel::isEmpty() const { return m_services.snippets->snippets().isEmpty(); }

bool SnippetsPreferencesViewModel::snippetsEnabled() const
{
    return m_services.config->globalDefaults().snippetsEnabled;
}

void SnippetsPreferencesViewModel::setSnippetsEnabled(bool enabled)
{
    GlobalDefaults defaults = m_services.config->globalDefaults();
    // An unchanged value writes nothing.
    if (defaults.snippetsEnabled == enabled)
        return;
    defaults.snippetsEnabled = enabled;
    m_services.config->setGlobalDefaults(defaults);
    m_services.config->save();
}

void SnippetsPreferencesViewModel::setEnabled(const QUuid &id, bool enabled)
{
    SnippetStore &store = *m_services.snippets;
    if (std::none_of(store.snippets().cbegin(), store.snippets().cend(), SnippetStore::hasID(id))) {
        // Nothing to change: the row's switch goes back to what the store holds.
        Q_EMIT changed();
        return;
    }
    store.setEnabled(id, enabled);
}

void SnippetsPreferencesViewModel::deleteSnippet(const QUuid &id)
{
    SnippetStore &store = *m_services.snippets;
    QList<Snippet> snippets = store.snippets();
    // removeIf returns how many it removed; none means an unknown id, and nothing is saved.
    if (snippets.removeIf(SnippetStore::hasID(id)) == 0)
        return;
    store.setSnippets(std::move(snippets));
    store.saveInBackground();
}

void SnippetsPreferencesViewModel::beginAdd()
{
    m_editingSnippet.reset();
    m_showingEditor = true;
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::beginEdit(const Snippet &snippet)
{
    m_editingSnippet = snippet;
    m_showingEditor = true;
    Q_EMIT changed();
}

SnippetsPreferencesViewModel::EditorValues SnippetsPreferencesViewModel::editorValues() const
{
    if (!m_editingSnippet)
        return {QStringLiteral("Add Snippet"), QString(), QString(), true};
    return {QStringLiteral("Edit Snippet"), m_editingSnippet->trigger, m_editingSnippet->content,
            m_editingSnippet->isEnabled};
}

bool SnippetsPreferencesViewModel::canSave(const QString &trigger, const QString &content)
{
    return !trigger.trimmed().isEmpty() && !content.trimmed().isEmpty();
}

void SnippetsPreferencesViewModel::saveEditor(const QString &trigger, const QString &content, bool isEnabled)
{
    SnippetStore &store = *m_services.snippets;
    // Cleared before the store is touched, so the changed signals the store causes already find
    // the sheet closed.
    m_showingEditor = false;
    if (!m_editingSnippet) {
        const QDateTime now = m_services.clock->now();
        QList<Snippet> snippets = store.snippets();
        // A new snippet goes to the top, with a fresh id and now as both of its times.
        snippets.prepend(Snippet {QUuid::createUuid(), joinedTrigger(trigger), content, isEnabled, now, now});
        store.setSnippets(std::move(snippets));
        store.saveInBackground();
    } else {
        store.update(m_editingSnippet->id, trigger, content, isEnabled);
    }
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::cancelEditor()
{
    // Also reached from the sheet's rejection after a save; the flag is already down, so nothing
    // is emitted.
    if (!m_showingEditor)
        return;
    m_showingEditor = false;
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::beginImport()
{
    // A second import waits until the first has shown its toast or its caption.
    if (isImportBusy())
        return;
    m_isImporting = true;
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::importCancelled()
{
    if (!m_isImporting)
        return;
    m_isImporting = false;
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::importFileChosen(const QString &path)
{
    // changed is emitted on every way out, the early return included.
    const auto notify = qScopeGuard([this] { Q_EMIT changed(); });
    m_isImporting = false;
    setImportError(std::nullopt, false);
    SnippetImportJob job;
    job.path = path;
    job.now = m_services.clock->now();
    // A missing file has size 0, so it is read here and its error shows at once. Example: a 20 KiB
    // file is read and decoded here and only merged on a worker; a 1 MiB file is read on the
    // worker too.
    if (QFileInfo(path).size() <= maxImportBytesReadAtOnce) {
        readImport(job);
        if (job.error) {
            setImportError(job.error, false);
            return;
        }
    }
    startImport(std::move(job));
}

void SnippetsPreferencesViewModel::startImport(SnippetImportJob job)
{
    const SnippetStore &store = *m_services.snippets;
    // The snapshot and its revision travel with the job; importMerged compares the revision when
    // the job comes back.
    job.snippets = store.snippets();
    job.revision = store.revision();
    ++m_importsRunning;
    auto *watcher = new QFutureWatcher<SnippetImportJob>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Decremented before importMerged, which may start the job again and count it once more,
        // so isImportBusy stays true across the restart.
        --m_importsRunning;
        importMerged(watcher->result());
        Q_EMIT changed();
    });
    // The job is moved to the worker; the finished handler runs on the main thread, where the
    // watcher lives.
    watcher->setFuture(QtConcurrent::run(&runImport, std::move(job)));
}

void SnippetsPreferencesViewModel::importMerged(const SnippetImportJob &job)
{
    if (job.error) {
        setImportError(job.error, false);
        return;
    }
    SnippetStore &store = *m_services.snippets;
    if (job.revision != store.revision()) {
        // The list changed while this was merged: merged again into the list as it is now.
        SnippetImportJob again;
        // The new job already has items, so readImport skips the file, needs no path, and only the
        // merge runs.
        again.now = job.now;
        again.items = job.items;
        startImport(std::move(again));
        return;
    }
    // Nothing new and nothing changed: only the toast, and no save.
    if (job.result.added == 0 && job.result.updated == 0) {
        debugLog(QStringLiteral("SNIPPETS: imported 0, updated 0"));
        m_services.toasts->show(job.result.message(), {}, toastSeconds);
        return;
    }
    // saveImport returns a ticket, and the job is kept under it until importSaved arrives for it.
    m_importsSaving.append(
        {store.saveImport(job.snippets, job.revision), std::make_shared<const SnippetImportJob>(job)});
}

void SnippetsPreferencesViewModel::importSaved(quint64 ticket, bool ok, bool applied, const QString &reason)
{
    const auto import = std::find_if(m_importsSaving.cbegin(), m_importsSaving.cend(),
                                     [ticket](const auto &saving) { return saving.first == ticket; });
    // Tickets from other saves don't belong to an import and are ignored.
    if (import == m_importsSaving.cend())
        return;
    const std::shared_ptr<const SnippetImportJob> job = import->second;
    // Erased before a possible restart, which then counts the job as running instead.
    m_importsSaving.erase(import);
    const auto notify = qScopeGuard([this] { Q_EMIT changed(); });
    if (!ok) {
        // Nothing was imported, on disk or in the list.
        setImportError(SnippetImportError(SnippetImportError::Kind::saveFailed, reason).description(), false);
        return;
    }
    if (!applied) {
        // The list changed while the import was written: merged again into the list as it is now.
        SnippetImportJob again;
        again.now = job->now;
        again.items = job->items;
        startImport(std::move(again));
        return;
    }
    debugLog(QStringLiteral("SNIPPETS: imported %1, updated %2").arg(job->result.added).arg(job->result.updated));
    m_services.toasts->show(job->result.message(), {}, toastSeconds);
    // Clears the caption if a failed save had set it.
    saved(true, {});
}

QString SnippetsPreferencesViewModel::triggerTitle(const QString &trigger)
{
    // Only an empty trigger gets the placeholder; white space is shown as it is.
    return trigger.isEmpty() ? QStringLiteral("(Untitled trigger)") : trigger;
}

void SnippetsPreferencesViewModel::saved(bool ok, const QString &reason)
{
    const auto notify = qScopeGuard([this] { Q_EMIT changed(); });
    // A success clears only a caption left by a failed save, so an import's error stays until the
    // next import. Example: a failed save sets the caption with fromSave true, and the next save
    // that works clears it.
    if (!ok)
        setImportError(QStringLiteral("Couldn't save your snippets: ") + reason, true);
    else if (m_importErrorFromSave)
        setImportError(std::nullopt, false);
}

void SnippetsPreferencesViewModel::setImportError(std::optional<QString> error, bool fromSave)
{
    // Updated on every call, even when the text is the same and nothing is emitted.
    m_importErrorFromSave = error && fromSave;
    if (m_importError == error)
        return;
    m_importError = std::move(error);
    Q_EMIT changed();
}

} // namespace quill
