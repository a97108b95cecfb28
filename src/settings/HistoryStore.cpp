#include "settings/HistoryStore.h"

#include "settings/AtomicFile.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace quill {

namespace {
HistoryStore *installedStore = nullptr;
}

HistoryStore::HistoryStore(QString dataFolder, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_dataFolder(std::move(dataFolder))
    , m_clock(clock)
{
    load();
}

HistoryStore &HistoryStore::shared()
{
    if (!installedStore)
        qFatal("HistoryStore::shared() used before the application installed one");
    return *installedStore;
}

void HistoryStore::setShared(HistoryStore *store) { installedStore = store; }

std::optional<HistoryItem> HistoryStore::mostRecentItem() const
{
    for (const HistoryItem &item : m_items) {
        if (!item.transcriptionFailed)
            return item;
    }
    return std::nullopt;
}

std::optional<HistoryItem> HistoryStore::item(const QUuid &id) const
{
    for (const HistoryItem &item : m_items) {
        if (item.id == id)
            return item;
    }
    return std::nullopt;
}

QString HistoryStore::historyFilePath() const { return QDir(m_dataFolder).filePath(QStringLiteral("history.json")); }

QString HistoryStore::recordingsFolderPath() const { return QDir(m_dataFolder).filePath(QStringLiteral("recordings")); }

std::optional<QString> HistoryStore::recordingPath(const HistoryItem &item) const
{
    if (!item.recordingFile)
        return std::nullopt;
    const QString &name = *item.recordingFile;
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')))
        return std::nullopt;
    return QDir(recordingsFolderPath()).filePath(name);
}

void HistoryStore::removeRecordings(const QList<HistoryItem> &items) const
{
    for (const HistoryItem &item : items) {
        if (const std::optional<QString> path = recordingPath(item))
            QFile::remove(*path);
    }
}

bool HistoryStore::add(const QString &text, const std::optional<QString> &sourceAppBundleId,
                       const std::optional<QString> &sourceAppName, const std::optional<QString> &rewriteMode,
                       const std::optional<QString> &personaName, const std::optional<QStringList> &knowledgeCardNames)
{
    if (text.trimmed().isEmpty()) {
        debugLog("📜 History: skipping empty/whitespace text");
        return true;
    }

    HistoryItem item;
    item.id = QUuid::createUuid();
    item.timestamp = m_clock.now();
    item.sourceAppBundleId = sourceAppBundleId;
    item.sourceAppName = sourceAppName;
    item.rewriteMode = rewriteMode;
    item.personaName = personaName;
    item.knowledgeCardNames = knowledgeCardNames;
    item.text = text;
    const bool saved = insert(std::move(item));
    debugLog(QStringLiteral("📜 History: added item (%1...), total: %2")
                 .arg(graphemePrefix(text, 30).toString())
                 .arg(m_items.size()));
    return saved;
}

bool HistoryStore::addFailedTranscription(HistoryItem details, const QByteArray &recording, QUuid *addedId)
{
    HistoryItem item = std::move(details);
    item.id = QUuid::createUuid();
    item.timestamp = m_clock.now();
    item.transcriptionFailed = true;
    item.recordingFile.reset();
    const QString name = item.id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
    QString error;
    if (recording.isEmpty())
        debugLog("📜 History: a failed dictation without a recording");
    else if (AtomicFile::write(QDir(recordingsFolderPath()).filePath(name), recording, &error))
        item.recordingFile = name;
    else
        debugLog(QStringLiteral("📜 History: failed to keep the recording: %1").arg(error));
    if (addedId)
        *addedId = item.id;
    const bool saved = insert(std::move(item));
    debugLog(QStringLiteral("📜 History: added a failed dictation, total: %1").arg(m_items.size()));
    return saved;
}

std::optional<QByteArray> HistoryStore::recording(const QUuid &id) const
{
    const std::optional<HistoryItem> found = item(id);
    const std::optional<QString> path = found ? recordingPath(*found) : std::nullopt;
    if (!path)
        return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

bool HistoryStore::remove(const QUuid &id)
{
    QList<HistoryItem> items = m_items;
    const auto found
        = std::find_if(items.begin(), items.end(), [&id](const HistoryItem &item) { return item.id == id; });
    if (found == items.end())
        return false;
    const HistoryItem removed = *found;
    items.erase(found);
    QList<HistoryItem> before = std::exchange(m_items, std::move(items));
    if (!save()) {
        m_items = std::move(before);
        return false;
    }
    Q_EMIT itemsChanged();
    removeRecordings({removed});
    return true;
}

bool HistoryStore::insert(HistoryItem item)
{
    // Cheap test first: a text of at most maxTextLength UTF-16 units has at most as many characters.
    if (item.text.size() > maxTextLength && graphemeCount(item.text) > maxTextLength)
        item.text = graphemePrefix(item.text, maxTextLength - 3).toString() + QStringLiteral("...");
    QList<HistoryItem> items = m_items;
    items.prepend(std::move(item));
    // One removal per add: a longer list loaded from the file keeps its length.
    QList<HistoryItem> dropped;
    if (items.size() > maxItems)
        dropped.append(items.takeLast());
    setItems(std::move(items));
    const bool saved = save();
    // Only once the list without it is on disk: a failed save must not leave an entry that
    // names a recording already gone.
    if (saved)
        removeRecordings(dropped);
    return saved;
}

bool HistoryStore::clearAll(QString *errorString)
{
    // Saved before it is published: a failure leaves nothing to take back on screen.
    QList<HistoryItem> before = std::exchange(m_items, {});
    if (!save(errorString)) {
        m_items = std::move(before);
        return false;
    }
    if (!before.isEmpty())
        Q_EMIT itemsChanged();
    removeRecordings(before);
    debugLog("📜 History: cleared all items");
    return true;
}

void HistoryStore::load()
{
    m_keepUnreadableFile = false;
    try {
        const auto bytes = AtomicFile::readIfExists(historyFilePath());
        if (!bytes) {
            debugLog("📜 History: no existing file, starting fresh");
            return;
        }
        const HistoryData data = HistoryData::fromJson(*bytes);
        setItems(data.items);
        debugLog(QStringLiteral("📜 History: loaded %1 items (version %2)").arg(data.items.size()).arg(data.version));
    } catch (const DecodingError &error) {
        // The file stays as it is until the next save, which sets it aside first.
        setItems({});
        m_keepUnreadableFile = true;
        debugLog(QStringLiteral("📜 History: failed to load (%1), starting fresh").arg(error.description()));
    }
}

bool HistoryStore::save(QString *errorString)
{
    QString error;
    const auto failed = [&] {
        debugLog(QStringLiteral("📜 History: failed to save: %1").arg(error));
        if (errorString)
            *errorString = error;
        m_saveError = error;
        return false;
    };
    if (m_keepUnreadableFile) {
        QString copy;
        if (!AtomicFile::setAside(historyFilePath(), m_clock.now(), &error, &copy))
            return failed();
        m_keepUnreadableFile = false;
        debugLog(QStringLiteral("📜 History: set the unreadable file aside as %1").arg(copy));
    }
    HistoryData data;
    data.items = m_items;
    if (!AtomicFile::write(historyFilePath(), data.toJson(), &error))
        return failed();
    debugLog(QStringLiteral("📜 History: saved %1 items").arg(m_items.size()));
    m_saveError.reset();
    return true;
}

void HistoryStore::setItems(QList<HistoryItem> items)
{
    if (items == m_items)
        return;
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

} // namespace quill
