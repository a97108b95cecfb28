// The user's snippets, in store order, kept in "snippets.json" in the data folder. The list
// lives on the main thread; its file is written by a writer thread of the store's own, one
// write after another, so that saving thousands of snippets never stalls the window.
#pragma once

#include "platform/Clock.h"
#include "settings/Snippet.h"
#include "settings/SnippetImport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quill {

// An export holding more snippets than anyone keeps: refused whole, before anything changes.
class SnippetImportLimitError : public std::runtime_error
{
public:
    explicit SnippetImportLimitError(qsizetype count);

    qsizetype count() const { return m_count; }
    QString description() const;

private:
    qsizetype m_count;
};

// One item of an export. A present key must hold a string: anything else fails the document.
struct SnippetImportItem
{
    std::optional<QString> keyword;
    std::optional<QString> trigger;
    std::optional<QString> name;
    std::optional<QString> text;
    std::optional<QString> content;
};

class SnippetStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<quill::Snippet> snippets READ snippets WRITE setSnippets NOTIFY snippetsChanged)

public:
    // Loads dataFolder/snippets.json, or customFilePath when given.
    SnippetStore(QString dataFolder, Clock &clock, QObject *parent = nullptr);
    SnippetStore(QString dataFolder, Clock &clock, std::optional<QString> customFilePath, QObject *parent = nullptr);
    // Waits for the writes under way: the last change reaches the file.
    ~SnippetStore() override;

    // The instance the application wires at start-up (over DataFolder::defaultPath()); not owned.
    static SnippetStore &shared();
    static void setShared(SnippetStore *store);

    // Store order: the order of enabledSnippets() and the tie-break among equal triggers.
    const QList<Snippet> &snippets() const { return m_snippets; }
    // For adding (new snippets go to the front) and deleting; the caller then saves.
    void setSnippets(QList<Snippet> snippets);
    // Counts the changes of the list: work done on a copy applies only while it is unchanged.
    quint64 revision() const { return m_revision; }

    const std::optional<QString> &customFilePath() const { return m_customFilePath; }
    QString filePath() const;

    // Enabled snippets whose trigger is not blank, in store order, as stored.
    QList<Snippet> enabledSnippets() const;

    // No-ops for an unknown identifier (nothing is saved). Otherwise the change is made at once and
    // saved in the background (saveInBackground()); saveFinished() tells how that went.
    void update(const QUuid &id, const QString &trigger, const QString &content, bool isEnabled);
    void setEnabled(const QUuid &id, bool isEnabled);

    // The most items an export may hold: a few thousand is more than a person keeps, and the
    // lists that show them are built for that.
    static constexpr qsizetype maxImportItems = 5000;

    // Imports a launcher's export: an array of items, or an object whose "snippets" holds one.
    // Throws SnippetImportError, with nothing changed, when the document has neither shape or
    // when the imported snippets could not be saved, and SnippetImportLimitError when it holds
    // more than maxImportItems items. Saves before it returns.
    SnippetImportResult importSnippets(const QByteArray &json);

    // The same import in steps, for a caller that keeps the expensive ones off the main thread:
    // decodeImport() and mergeImport() touch no store and run on any thread. saveImport() writes
    // a list merged into the list at revision in the background (never left out for a newer
    // write) and, once it is on disk, puts it in place in one change if the list is still at that
    // revision; importSaved() tells. A write that fails changes nothing, as with importSnippets().
    // decodeImport() throws the errors of the document that importSnippets() throws.
    static QList<SnippetImportItem> decodeImport(const QByteArray &json);
    static SnippetImportResult mergeImport(QList<Snippet> &snippets, const QList<SnippetImportItem> &items,
                                           const QDateTime &now);
    quint64 saveImport(QList<Snippet> merged, quint64 revision);

    static std::function<bool(const Snippet &)> hasID(const QUuid &id);

    void load();
    // Writes the list now, after the background writes under way; on failure logs it, says why
    // in errorString and keeps the list in memory. A file that could not be loaded is set aside
    // first, never overwritten.
    bool save(QString *errorString = nullptr);
    // Writes the list as it is now on the store's writer, after every write asked for before. A
    // write that a newer one overtakes before it starts is left out: the newer one covers it.
    // Returns the write's ticket; saveFinished() reports it, or the newer write that covers it.
    quint64 saveInBackground();
    // Blocks until the background writes asked for so far are done (their reports still follow
    // from the event loop).
    void waitForBackgroundSaves();

Q_SIGNALS:
    void snippetsChanged();
    // A background write is done: every change up to ticket is on disk, or failed because of error.
    void saveFinished(quint64 ticket, bool ok, const QString &error);
    // The write of saveImport() is done; applied: the merged list is in place. Written but not
    // applied, the list had changed: it is what the file holds again once its own write is done.
    void importSaved(quint64 ticket, bool ok, bool applied, const QString &error);

private:
    quint64 startWrite(QList<Snippet> snippets, bool mayBeLeftOut);
    // Set aside an unreadable file if there is one, then write the list: the one way to the file.
    bool write(const QList<Snippet> &snippets, const QDateTime &now, QString *errorString);
    void backgroundSaveDone(quint64 ticket, bool ok, const QString &error);

    QString m_dataFolder;
    Clock &m_clock;
    std::optional<QString> m_customFilePath;
    QList<Snippet> m_snippets;
    quint64 m_revision = 0;
    // The file on disk could not be read: it goes aside before the next save. Touched by the
    // writer's jobs, and by this thread only while none runs.
    bool m_keepUnreadableFile = false;
    // The newest write asked for, and the writer's copy of it: a queued write older than that
    // is left out.
    quint64 m_lastTicket = 0;
    std::atomic<quint64> m_newestTicket {0};
    // Imports being written, and the revision each was merged into.
    struct PendingImport
    {
        quint64 ticket = 0;
        quint64 revision = 0;
        QList<Snippet> merged;
    };
    QList<PendingImport> m_pendingImports;
    // One thread: writes keep the order in which they were asked for. Last, so that it is
    // destroyed, and waited for, first.
    QThreadPool m_writer;
};

} // namespace quill
