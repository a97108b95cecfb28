#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include "dictation/ToastPresenter.h"
#include "platform/Clock.h"
#include "settings/AppConfigStore.h"
#include "settings/BoundedFileRead.h"
#include "settings/DebugLog.h"
#include "settings/SnippetStore.h"

#include <QScopeGuard>

#include <algorithm>

namespace quill {

SnippetListModel::SnippetListModel(SnippetStore &store, QObject *parent)
    : IdentifiedListModel<Snippet>(parent)
    , m_store(store)
{
    setRows(m_store.snippets());
    connect(&m_store, &SnippetStore::snippetsChanged, this, [this] { setRows(m_store.snippets()); });
}

QVariant SnippetListModel::data(const QModelIndex &index, int role) const
{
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
}

bool SnippetsPreferencesViewModel::isEmpty() const { return m_services.snippets->snippets().isEmpty(); }

bool SnippetsPreferencesViewModel::snippetsEnabled() const
{
    return m_services.config->globalDefaults().snippetsEnabled;
}

void SnippetsPreferencesViewModel::setSnippetsEnabled(bool enabled)
{
    GlobalDefaults defaults = m_services.config->globalDefaults();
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
    QString reason;
    saved(store.setEnabled(id, enabled, &reason), reason);
}

void SnippetsPreferencesViewModel::deleteSnippet(const QUuid &id)
{
    SnippetStore &store = *m_services.snippets;
    QList<Snippet> snippets = store.snippets();
    if (snippets.removeIf(SnippetStore::hasID(id)) == 0)
        return;
    store.setSnippets(std::move(snippets));
    QString reason;
    saved(store.save(&reason), reason);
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
    m_showingEditor = false;
    QString reason;
    if (!m_editingSnippet) {
        const QDateTime now = m_services.clock->now();
        QList<Snippet> snippets = store.snippets();
        snippets.prepend(Snippet {QUuid::createUuid(), joinedTrigger(trigger), content, isEnabled, now, now});
        store.setSnippets(std::move(snippets));
        saved(store.save(&reason), reason);
    } else if (std::any_of(store.snippets().cbegin(), store.snippets().cend(),
                           SnippetStore::hasID(m_editingSnippet->id))) {
        saved(store.update(m_editingSnippet->id, trigger, content, isEnabled, &reason), reason);
    }
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::cancelEditor()
{
    if (!m_showingEditor)
        return;
    m_showingEditor = false;
    Q_EMIT changed();
}

void SnippetsPreferencesViewModel::beginImport()
{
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
    const auto notify = qScopeGuard([this] { Q_EMIT changed(); });
    m_isImporting = false;
    setImportError(std::nullopt, false);
    const BoundedFileRead file = readBoundedRegularFile(path, maxImportBytes);
    switch (file.outcome) {
    case BoundedFileRead::Outcome::notRegularOrTooLarge:
        setImportError(QStringLiteral("The file is too large to be a snippet export"), false);
        return;
    case BoundedFileRead::Outcome::failed:
        setImportError(file.error, false);
        return;
    case BoundedFileRead::Outcome::read:
        break;
    }
    try {
        const SnippetImportResult result = m_services.snippets->importSnippets(file.data);
        debugLog(QStringLiteral("SNIPPETS: imported %1, updated %2").arg(result.added).arg(result.updated));
        m_services.toasts->show(result.message(), {}, toastSeconds);
    } catch (const SnippetImportError &error) {
        // A failed save has been taken back by the store: nothing was imported.
        setImportError(error.description(), false);
    } catch (const SnippetImportLimitError &error) {
        setImportError(error.description(), false);
    }
}

QString SnippetsPreferencesViewModel::triggerTitle(const QString &trigger)
{
    return trigger.isEmpty() ? QStringLiteral("(Untitled trigger)") : trigger;
}

void SnippetsPreferencesViewModel::saved(bool ok, const QString &reason)
{
    if (!ok)
        setImportError(QStringLiteral("Couldn't save your snippets: ") + reason, true);
    else if (m_importErrorFromSave)
        setImportError(std::nullopt, false);
}

void SnippetsPreferencesViewModel::setImportError(std::optional<QString> error, bool fromSave)
{
    m_importErrorFromSave = error && fromSave;
    if (m_importError == error)
        return;
    m_importError = std::move(error);
    Q_EMIT changed();
}

} // namespace quill
