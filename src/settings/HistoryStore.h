// The most recent dictation results, newest first, kept in "history.json" in the data folder.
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
    std::optional<HistoryItem> mostRecentItem() const;
    QString historyFilePath() const;

    // Adds a result at the front and saves; blank text adds nothing. False when the save failed
    // (the item stays in the list).
    bool add(const QString &text, const std::optional<QString> &sourceAppBundleId = std::nullopt,
             const std::optional<QString> &sourceAppName = std::nullopt,
             const std::optional<QString> &rewriteMode = std::nullopt,
             const std::optional<QString> &personaName = std::nullopt,
             const std::optional<QStringList> &knowledgeCardNames = std::nullopt);
    // Empties the list and saves; when the save fails the items are put back (a history that
    // the next start would bring back must not look cleared) and errorString says why.
    bool clearAll(QString *errorString = nullptr);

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

    QString m_dataFolder;
    Clock &m_clock;
    QList<HistoryItem> m_items;
    // The file on disk could not be read: it goes aside before the next save.
    bool m_keepUnreadableFile = false;
    std::optional<QString> m_saveError;
};

} // namespace quill
