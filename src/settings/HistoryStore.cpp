#include "settings/HistoryStore.h"

#include "platform/FileDescriptor.h"
#include "settings/AtomicFile.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

HistoryStore *installedStore = nullptr;

} // namespace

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

std::optional<QString> HistoryStore::recordingName(const HistoryItem &item)
{
    if (!item.recordingFile)
        return std::nullopt;
    const QString &name = *item.recordingFile;
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')))
        return std::nullopt;
    return name;
}

int HistoryStore::openRecordingsFolder() const
{
    // A link in the folder's place may lead anywhere: nothing of the user's out there is ours.
    return ::open(QFile::encodeName(recordingsFolderPath()).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool HistoryStore::recordingsFolderIsOurs() const
{
    struct stat info {};
    if (::lstat(QFile::encodeName(recordingsFolderPath()).constData(), &info) != 0)
        return errno == ENOENT; // made by the write, as a folder
    return S_ISDIR(info.st_mode);
}

void HistoryStore::removeRecordings(const QList<HistoryItem> &items) const
{
    const FileDescriptor folder(openRecordingsFolder());
    if (!folder)
        return;
    for (const HistoryItem &item : items) {
        // A link named by an entry goes, never what it leads to.
        if (const std::optional<QString> name = recordingName(item))
            ::unlinkat(folder.get(), QFile::encodeName(*name).constData(), 0);
    }
}

void HistoryStore::removeUnnamedRecordings(const QList<QByteArray> &namedElsewhere) const
{
    const FileDescriptor folder(openRecordingsFolder());
    if (!folder)
        return;
    QSet<QString> named;
    for (const HistoryItem &item : m_items) {
        if (const std::optional<QString> name = recordingName(item))
            named.insert(*name);
    }
    const int folderFd = folder.get();
    // The listing owns its own descriptor; the folder's stays for the removals.
    const int listingFd = ::dup(folderFd);
    DIR *listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!listing) {
        if (listingFd >= 0)
            ::close(listingFd);
        return;
    }
    QList<QByteArray> unnamed;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray encoded(entry->d_name);
        if (encoded == "." || encoded == "..")
            continue;
        const QString name = QFile::decodeName(encoded);
        if (named.contains(name))
            continue;
        // Only plain files: a link is not followed, a folder not entered.
        struct stat info {};
        if (::fstatat(folderFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // Being written by another instance for an entry it is about to save. This store's own
        // writes happen whole within addFailedTranscription(), before the entry is saved, on the
        // one thread that also sweeps: none is under way here.
        if (AtomicFile::isAnotherWritersTemporary(name))
            continue;
        if (std::any_of(namedElsewhere.begin(), namedElsewhere.end(),
                        [&encoded](const QByteArray &bytes) { return bytes.contains(encoded); }))
            continue;
        unnamed.append(encoded);
    }
    ::closedir(listing);
    for (const QByteArray &name : std::as_const(unnamed)) {
        if (::unlinkat(folderFd, name.constData(), 0) == 0)
            debugLog(QStringLiteral("📜 History: removed a recording no entry names: %1").arg(QFile::decodeName(name)));
    }
}

std::optional<QList<QByteArray>> HistoryStore::readSetAsideCopies() const
{
    QList<QByteArray> copies;
    const QFileInfo file(historyFilePath());
    for (const QString &name : QDir(file.absolutePath())
                                   .entryList({file.fileName() + QStringLiteral(".bad-*")},
                                              QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile copy(file.absoluteDir().filePath(name));
        // A copy that can't be read may name any recording.
        if (!copy.open(QIODevice::ReadOnly)) {
            debugLog(QStringLiteral("📜 History: can't read %1; every recording stays").arg(name));
            return std::nullopt;
        }
        copies.append(copy.readAll());
    }
    return copies;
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
    else if (!recordingsFolderIsOurs())
        debugLog("📜 History: the recordings folder is not a folder of ours; the recording is not kept");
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

bool HistoryStore::setCancelled(const QUuid &id, bool cancelled)
{
    QList<HistoryItem> items = m_items;
    const auto found = std::find_if(items.begin(), items.end(), [&id](const HistoryItem &item) {
        return item.id == id && item.transcriptionFailed;
    });
    if (found == items.end())
        return false;
    if (found->cancelled == cancelled)
        return true;
    found->cancelled = cancelled;
    setItems(std::move(items));
    return save();
}

std::optional<QByteArray> HistoryStore::recording(const QUuid &id) const
{
    const std::optional<HistoryItem> found = item(id);
    const std::optional<QString> name = found ? recordingName(*found) : std::nullopt;
    if (!name)
        return std::nullopt;
    const FileDescriptor folder(openRecordingsFolder());
    if (!folder)
        return std::nullopt;
    // Never through a link: what it leads to is not a recording of ours.
    FileDescriptor fd(::openat(folder.get(), QFile::encodeName(*name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    QFile file;
    if (!file.open(fd.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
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
    // What History showed goes, with every recording no file names (a save that failed after
    // the recording was written, or a crash between the two). A set-aside copy is the user's to
    // recover from: the recordings it names stay as long as it does.
    if (const std::optional<QList<QByteArray>> setAside = readSetAsideCopies())
        removeUnnamedRecordings(*setAside);
    debugLog("📜 History: cleared all items");
    return true;
}

void HistoryStore::load()
{
    m_keepUnreadableFile = false;
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readIfExists(historyFilePath());
    } catch (const DecodingError &error) {
        // Nothing is known of what the file names: every recording stays.
        setItems({});
        m_keepUnreadableFile = true;
        debugLog(QStringLiteral("📜 History: failed to load (%1), starting fresh").arg(error.description()));
        return;
    }
    // The history files that could not be read, kept for the user to recover from: a recording
    // their text names stays with them.
    std::optional<QList<QByteArray>> setAside = readSetAsideCopies();
    if (!bytes) {
        setItems({});
        debugLog("📜 History: no existing file, starting fresh");
    } else {
        try {
            const HistoryData data = HistoryData::fromJson(*bytes);
            setItems(data.items);
            debugLog(
                QStringLiteral("📜 History: loaded %1 items (version %2)").arg(data.items.size()).arg(data.version));
        } catch (const DecodingError &error) {
            // The file stays as it is until the next save, which sets it aside first.
            setItems({});
            m_keepUnreadableFile = true;
            if (setAside)
                setAside->append(*bytes);
            debugLog(QStringLiteral("📜 History: failed to load (%1), starting fresh").arg(error.description()));
        }
    }
    // A recording written for an entry whose save then failed, or before the program ended
    // without saving it, is named by nothing: nothing would ever remove it.
    if (setAside)
        removeUnnamedRecordings(*setAside);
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
