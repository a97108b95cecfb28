/*
 * Keeps the snippet list in memory and loads it from the snippets file when the store is built. It
 * writes the list either at once on the caller's thread (save) or as jobs on a one-thread pool
 * (startWrite). Every change passes through setSnippets, which raises a revision count and emits
 * snippetsChanged only when the list differs. Each write takes a ticket from a rising counter. A
 * job that may be left out skips itself once a newer ticket exists. Every job that writes reports
 * back on the object's thread through backgroundSaveDone. An import saved in the background
 * replaces the list only if the revision has not moved since the merge.
 */
#include "settings/SnippetStore.h"

#include "settings/AtomicFile.h"
#include "settings/DebugLog.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace quill {

namespace {

// Set by setShared; shared() aborts while it is still null.
SnippetStore *installedStore = nullptr;

// Each of the five keys may be absent; mergeImport decides which present key supplies the trigger
// and which supplies the content.
SnippetImportItem importItemFromJson(const JsonReader &json)
{
    return {json.optString(QStringLiteral("keyword")), json.optString(QStringLiteral("trigger")),
            json.optString(QStringLiteral("name")), json.optString(QStringLiteral("text")),
            json.optString(QStringLiteral("content"))};
}

} // namespace

SnippetStore::SnippetStore(QString dataFolder, Clock &clock, QObject *parent)
    : SnippetStore(std::move(dataFolder), clock, std::nullopt, parent)
{
}

SnippetStore::SnippetStore(QString dataFolder, Clock &clock, std::optional<QString> customFilePath, QObject *parent)
    : QObject(parent)
    , m_dataFolder(std::move(dataFolder))
    , m_clock(clock)
    , m_customFilePath(std::move(customFilePath))
{
    // With one thread, background writes of the file never overlap; they run one after another.
    m_writer.setMaxThreadCount(1);
    m_writer.setObjectName(QStringLiteral("SnippetStore writer"));
    load();
}

// Queued jobs capture this, so the destructor waits for them to finish before the members go away.
SnippetStore::~SnippetStore() { m_writer.waitForDone(); }

SnippetStore &SnippetStore::shared()
{
    if (!installedStore)
        qFatal("SnippetStore::shared() used before the application installed one");
    return *installedStore;
}

void SnippetStore::setShared(SnippetStore *store) { installedStore = store; }

void SnippetStore::setSnippets(QList<Snippet> snippets)
{
    // An equal list neither raises the revision nor emits a signal.
    if (snippets == m_snippets)
        return;
    m_snippets = std::move(snippets);
    // backgroundSaveDone compares this count with the one recorded for a pending import to tell
    // whether the list changed while that import was being written.
    ++m_revision;
    Q_EMIT snippetsChanged();
}

QString SnippetStore::filePath() const
{
    if (m_customFilePath)
        return *m_customFilePath;
    return QDir(m_dataFolder).filePath(QStringLiteral("snippets.json"));
}

QList<Snippet> SnippetStore::enabledSnippets() const
{
    QList<Snippet> enabled;
    for (const Snippet &snippet : m_snippets) {
        // A trigger made only of white space is left out even when the snippet is enabled.
        if (snippet.isEnabled && !snippet.trigger.trimmed().isEmpty())
            enabled.append(snippet);
    }
    return enabled;
}

void SnippetStore::update(const QUuid &id, const QString &trigger, const QString &content, bool isEnabled)
{
    const auto it = std::find_if(m_snippets.cbegin(), m_snippets.cend(), hasID(id));
    if (it == m_snippets.cend())
        return;
    // The copy is edited, not the stored list, so setSnippets can compare the new list against the
    // old one. An unknown id changes nothing and saves nothing.
    QList<Snippet> snippets = m_snippets;
    Snippet &snippet = snippets[it - m_snippets.cbegin()];
    // The trigger is stored in joined form; the content is kept exactly as given.
    snippet.trigger = joinedTrigger(trigger);
    snippet.content = content;
    snippet.isEnabled = isEnabled;
    snippet.updatedAt = m_clock.now();
    setSnippets(std::move(snippets));
    // The write may be left out if a newer one starts before this job runs.
    saveInBackground();
}

void SnippetStore::setEnabled(const QUuid &id, bool isEnabled)
{
    const auto it = std::find_if(m_snippets.cbegin(), m_snippets.cend(), hasID(id));
    if (it == m_snippets.cend())
        return;
    QList<Snippet> snippets = m_snippets;
    Snippet &snippet = snippets[it - m_snippets.cbegin()];
    snippet.isEnabled = isEnabled;
    snippet.updatedAt = m_clock.now();
    setSnippets(std::move(snippets));
    saveInBackground();
}

SnippetImportLimitError::SnippetImportLimitError(qsizetype count)
    : std::runtime_error("Too many snippets to import")
    , m_count(count)
{
}

QString SnippetImportLimitError::description() const
{
    return QStringLiteral("This file holds %1 snippets, more than the %2 an import can take. Nothing was imported.")
        .arg(m_count)
        .arg(SnippetStore::maxImportItems);
}

QList<SnippetImportItem> SnippetStore::decodeImport(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    QList<SnippetImportItem> items;
    try {
        // Accepts either a top-level array of items or an object with a "snippets" array. A parse
        // error, any other root, or a DecodingError from an element becomes invalidFormat.
        if (parseError.error == QJsonParseError::NoError && document.isArray())
            items = JsonReader::decodeObjects<SnippetImportItem>(document.array(), QStringLiteral("$"),
                                                                 &importItemFromJson);
        else if (parseError.error == QJsonParseError::NoError && document.isObject())
            items = JsonReader(document.object())
                        .objectList<SnippetImportItem>(QStringLiteral("snippets"), &importItemFromJson);
        else
            throw SnippetImportError(SnippetImportError::Kind::invalidFormat);
    } catch (const DecodingError &) {
        throw SnippetImportError(SnippetImportError::Kind::invalidFormat);
    }
    // The count is checked only after every item has decoded, so an over-limit file still has to
    // be well formed to get this error.
    if (items.size() > maxImportItems)
        throw SnippetImportLimitError(items.size());
    return items;
}

SnippetImportResult SnippetStore::mergeImport(QList<Snippet> &snippets, const QList<SnippetImportItem> &items,
                                              const QDateTime &now)
{
    // Trigger key -> position; among existing snippets sharing a key the last one is updated.
    QHash<QString, qsizetype> positionByKey;
    // Snippets with an empty key are never matched. When keys repeat, the later position
    // overwrites the earlier one.
    for (qsizetype i = 0; i < snippets.size(); ++i) {
        const QString key = triggerKey(snippets.at(i).trigger);
        if (!key.isEmpty())
            positionByKey.insert(key, i);
    }

    SnippetImportResult result;
    for (const SnippetImportItem &item : items) {
        // Presence decides, not emptiness: an empty "text" wins over a filled "content".
        const QString rawTrigger = item.keyword.value_or(item.trigger.value_or(item.name.value_or(QString())));
        const QString content = item.text.value_or(item.content.value_or(QString()));
        const QString trigger = joinedTrigger(rawTrigger);
        // A skipped item counts as neither added nor updated.
        if (trigger.isEmpty() || content.trimmed().isEmpty())
            continue;

        // The trigger is already joined, so lower-casing it gives the same key that triggerKey
        // would.
        const QString key = trigger.toLower();
        if (const auto found = positionByKey.constFind(key); found != positionByKey.constEnd()) {
            Snippet &snippet = snippets[*found];
            snippet.trigger = trigger;
            snippet.content = content;
            // An update re-enables the snippet and keeps its id and createdAt.
            snippet.isEnabled = true;
            snippet.updatedAt = now;
            ++result.updated;
        } else {
            snippets.append(Snippet {QUuid::createUuid(), trigger, content, true, now, now});
            // A later item with the same key updates this new snippet; items "BRB" then "brb" give
            // added 1 and updated 1.
            positionByKey.insert(key, snippets.size() - 1);
            ++result.added;
        }
    }
    return result;
}

SnippetImportResult SnippetStore::importSnippets(const QByteArray &json)
{
    const QList<SnippetImportItem> items = decodeImport(json);
    QList<Snippet> snippets = m_snippets;
    const SnippetImportResult result = mergeImport(snippets, items, m_clock.now());
    // When nothing was found, nothing is saved and no signal is emitted.
    if (result.added > 0 || result.updated > 0) {
        QList<Snippet> before = m_snippets;
        setSnippets(std::move(snippets));
        QString error;
        // This write is synchronous, so the list can be rolled back before the caller hears of the
        // failure.
        if (!save(&error)) {
            // The user is told nothing was imported: nothing is, on disk or in the list.
            setSnippets(std::move(before));
            throw SnippetImportError(SnippetImportError::Kind::saveFailed, error);
        }
    }
    return result;
}

quint64 SnippetStore::saveImport(QList<Snippet> merged, quint64 revision)
{
    // This write may not be left out, and the list itself is only replaced in backgroundSaveDone
    // once the write succeeds.
    const quint64 ticket = startWrite(merged, false);
    m_pendingImports.append({ticket, revision, std::move(merged)});
    return ticket;
}

std::function<bool(const Snippet &)> SnippetStore::hasID(const QUuid &id)
{
    return [id](const Snippet &snippet) { return snippet.id == id; };
}

void SnippetStore::load()
{
    // Waiting first means the file is read only after every queued write has finished.
    waitForBackgroundSaves();
    m_keepUnreadableFile = false;
    try {
        const auto bytes = AtomicFile::readIfExists(filePath());
        if (!bytes) {
            debugLog("SNIPPETS: no existing file, starting fresh");
            return;
        }
        const SnippetData data = SnippetData::fromJson(*bytes);
        setSnippets(data.snippets);
        debugLog(QStringLiteral("SNIPPETS: loaded %1 items (version %2)").arg(data.snippets.size()).arg(data.version));
    } catch (const DecodingError &error) {
        // The file stays as it is until the next save, which sets it aside first.
        setSnippets({});
        // Marks the file so that write() sets it aside before it is overwritten.
        m_keepUnreadableFile = true;
        debugLog(QStringLiteral("SNIPPETS: failed to load (%1), starting fresh").arg(error.description()));
    }
}

bool SnippetStore::write(const QList<Snippet> &snippets, const QDateTime &now, QString *errorString)
{
    if (m_keepUnreadableFile) {
        QString copy;
        // If setting the file aside fails, nothing is written and the flag stays set, so the next
        // write tries again.
        if (!AtomicFile::setAside(filePath(), now, errorString, &copy))
            return false;
        m_keepUnreadableFile = false;
        debugLog(QStringLiteral("SNIPPETS: set the unreadable file aside as %1").arg(copy));
    }
    SnippetData data;
    // The version stays at its default of 1.
    data.snippets = snippets;
    return AtomicFile::write(filePath(), data.toJson(), errorString);
}

bool SnippetStore::save(QString *errorString)
{
    waitForBackgroundSaves();
    // Written in order after them; a report of theirs that arrives later undoes nothing.
    m_newestTicket.store(++m_lastTicket);
    QString error;
    // Writes the current list with the current time, on the caller's thread.
    if (!write(m_snippets, m_clock.now(), &error)) {
        debugLog(QStringLiteral("SNIPPETS: failed to save: %1").arg(error));
        if (errorString)
            *errorString = error;
        return false;
    }
    debugLog(QStringLiteral("SNIPPETS: saved %1 items").arg(m_snippets.size()));
    return true;
}

quint64 SnippetStore::saveInBackground() { return startWrite(m_snippets, true); }

quint64 SnippetStore::startWrite(QList<Snippet> snippets, bool mayBeLeftOut)
{
    const quint64 ticket = ++m_lastTicket;
    // The job reads this atomic value from the writer thread to see whether a newer write has
    // started since.
    m_newestTicket.store(ticket);
    // The list is shared with the job, not copied: a later change here detaches it.
    m_writer.start([this, ticket, mayBeLeftOut, snapshot = std::move(snippets), now = m_clock.now()] {
        // With tickets 5 and 6 both queued, job 5 finds 6 newest and returns without writing and
        // without reporting, so no saveFinished is ever emitted for ticket 5.
        if (mayBeLeftOut && m_newestTicket.load() != ticket)
            return;
        QString error;
        const bool ok = write(snapshot, now, &error);
        if (ok)
            debugLog(QStringLiteral("SNIPPETS: saved %1 items").arg(snapshot.size()));
        else
            debugLog(QStringLiteral("SNIPPETS: failed to save: %1").arg(error));
        // The report is queued so that backgroundSaveDone runs on the object's thread, not on the
        // writer thread.
        QMetaObject::invokeMethod(
            this, [this, ticket, ok, error] { backgroundSaveDone(ticket, ok, error); }, Qt::QueuedConnection);
    });
    return ticket;
}

void SnippetStore::waitForBackgroundSaves() { m_writer.waitForDone(); }

void SnippetStore::backgroundSaveDone(quint64 ticket, bool ok, const QString &error)
{
    const auto import = std::find_if(m_pendingImports.begin(), m_pendingImports.end(),
                                     [ticket](const PendingImport &pending) { return pending.ticket == ticket; });
    // Ordinary saves are only reported through saveFinished.
    if (import == m_pendingImports.end()) {
        Q_EMIT saveFinished(ticket, ok, error);
        return;
    }
    PendingImport pending = std::move(*import);
    m_pendingImports.erase(import);
    // If the import is saved at revision 4 and an edit then raises it to 5, the write succeeds but
    // the merged list is not applied.
    const bool applied = ok && m_revision == pending.revision;
    if (applied)
        setSnippets(std::move(pending.merged));
    else if (ok && ticket == m_lastTicket)
        // The file holds the import and the list does not, with no write of the list to follow.
        saveInBackground();
    // Reports whether the write succeeded and, separately, whether the list was replaced.
    Q_EMIT importSaved(ticket, ok, applied, error);
}

} // namespace quill
