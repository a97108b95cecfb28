#include "settings/HistoryStore.h"

#include "settings/AtomicFile.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QDir>
#include <QUuid>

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
    if (m_items.isEmpty())
        return std::nullopt;
    return m_items.first();
}

QString HistoryStore::historyFilePath() const { return QDir(m_dataFolder).filePath(QStringLiteral("history.json")); }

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
    // Cheap test first: a text of at most maxTextLength UTF-16 units has at most as many characters.
    if (text.size() > maxTextLength && graphemeCount(text) > maxTextLength)
        item.text = graphemePrefix(text, maxTextLength - 3).toString() + QStringLiteral("...");
    else
        item.text = text;

    QList<HistoryItem> items = m_items;
    items.prepend(item);
    // One removal per add: a longer list loaded from the file keeps its length.
    if (items.size() > maxItems)
        items.removeLast();
    setItems(std::move(items));
    const bool saved = save();
    debugLog(QStringLiteral("📜 History: added item (%1...), total: %2")
                 .arg(graphemePrefix(text, 30).toString())
                 .arg(m_items.size()));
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
