// The most recent dictation results, newest first, kept in "history.json" in the data folder;
// the recordings of dictations whose transcription failed beside it, in "recordings".
#pragma once

#include "platform/Clock.h"
#include "settings/HistoryItem.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

class HistoryStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<quill::HistoryItem> items READ items NOTIFY itemsChanged)

public:
    static constexpr qsizetype maxItems = 50;
    // In user-perceived characters, "..." included.
    static constexpr qsizetype maxTextLength = 5000;

    // Loads dataFolder/history.json.
    HistoryStore(QString dataFolder, Clock &clock, QObject *parent = nullptr);

    // The instance the application wires at start-up (over DataFolder::defaultPath()); not owned.
    static HistoryStore &shared();
    static void setShared(HistoryStore *store);

    const QList<HistoryItem> &items() const { return m_items; }
    // The newest result; a failed dictation is none, its text at most a part of what was said.
    std::optional<HistoryItem> mostRecentItem() const;
    std::optional<HistoryItem> item(const QUuid &id) const;
    QString historyFilePath() const;
    QString recordingsFolderPath() const;

    // Adds a result at the front and saves; blank text adds nothing. False when the save failed
    // (the item stays in the list).
    bool add(const QString &text, const std::optional<QString> &sourceAppBundleId = std::nullopt,
             const std::optional<QString> &sourceAppName = std::nullopt,
             const std::optional<QString> &rewriteMode = std::nullopt,
             const std::optional<QString> &personaName = std::nullopt,
             const std::optional<QStringList> &knowledgeCardNames = std::nullopt);
    // Adds a dictation whose transcription failed at the front and saves, with its recording (WAV
    // bytes) written beside the history; details gives the text heard so far (may be empty), where
    // it was for, and whether the user cancelled it. addedId receives the entry's id. False when the save failed (the
    // item stays in the list). A recording that could not be written leaves the entry without one.
    bool addFailedTranscription(HistoryItem details, const QByteArray &recording, QUuid *addedId = nullptr);
    // Marks a failed dictation's entry as cancelled by the user or as failed, after its retry
    // ended the other way, and saves. False when there is no such failed entry or the save failed
    // (the change stays in the list).
    bool setCancelled(const QUuid &id, bool cancelled);
    // The kept recording of an entry; none when it has none or its file is gone.
    std::optional<QByteArray> recording(const QUuid &id) const;
    // Takes an entry out, with its recording, and saves. False when the save failed (the entry
    // is then back) or there is no such entry.
    bool remove(const QUuid &id);
    // Empties the list and saves, then removes every recording, whether an entry named it or
    // not, except those a set-aside copy of the history (history.json.bad-*) names: they stay
    // as long as that copy does. When the save fails the items are put back (a history that the
    // next start would bring back must not look cleared), nothing is removed and errorString
    // says why.
    bool clearAll(QString *errorString = nullptr);

    // Reads the file, then removes the recordings that neither an entry nor a set-aside copy
    // names.
    void load();
    // Writes the list; on failure logs it, says why in errorString and keeps the list in memory.
    // A file that could not be loaded is set aside first, never overwritten.
    bool save(QString *errorString = nullptr);
    // Why the last save failed; absent once a save succeeds again.
    const std::optional<QString> &saveError() const { return m_saveError; }

Q_SIGNALS:
    void itemsChanged();

private:
    void setItems(QList<HistoryItem> items);
    bool insert(HistoryItem item);
    // The recording's file name, none for a name that would lead out of the recordings folder
    // (the history file is the user's to edit).
    static std::optional<QString> recordingName(const HistoryItem &item);
    // The recordings folder, opened without following a link in its place; -1 when it isn't
    // there or isn't a folder. Recordings are only read and removed through it.
    int openRecordingsFolder() const;
    // Whether a recording written now lands where the store can read and remove it again.
    bool recordingsFolderIsOurs() const;
    void removeRecordings(const QList<HistoryItem> &items) const;
    // The set-aside copies' bytes; none when one of them can't be read.
    std::optional<QList<QByteArray>> readSetAsideCopies() const;
    // Removes every plain file in the recordings folder that no entry names, except those whose
    // name appears in namedElsewhere (history files that could not be read) and those another
    // process is writing.
    void removeUnnamedRecordings(const QList<QByteArray> &namedElsewhere = {}) const;

    QString m_dataFolder;
    Clock &m_clock;
    QList<HistoryItem> m_items;
    // The file on disk could not be read: it goes aside before the next save.
    bool m_keepUnreadableFile = false;
    std::optional<QString> m_saveError;
};

} // namespace quill
