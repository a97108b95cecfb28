// The user's snippets, in store order, kept in "snippets.json" in the data folder.
#pragma once

#include "platform/Clock.h"
#include "settings/Snippet.h"
#include "settings/SnippetImport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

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

class SnippetStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<quill::Snippet> snippets READ snippets WRITE setSnippets NOTIFY snippetsChanged)

public:
    // Loads dataFolder/snippets.json, or customFilePath when given.
    SnippetStore(QString dataFolder, Clock &clock, QObject *parent = nullptr);
    SnippetStore(QString dataFolder, Clock &clock, std::optional<QString> customFilePath, QObject *parent = nullptr);

    // The instance the application wires at start-up (over DataFolder::defaultPath()); not owned.
    static SnippetStore &shared();
    static void setShared(SnippetStore *store);

    // Store order: the order of enabledSnippets() and the tie-break among equal triggers.
    const QList<Snippet> &snippets() const { return m_snippets; }
    // For adding (new snippets go to the front) and deleting; the caller then calls save().
    void setSnippets(QList<Snippet> snippets);

    const std::optional<QString> &customFilePath() const { return m_customFilePath; }
    QString filePath() const;

    // Enabled snippets whose trigger is not blank, in store order, as stored.
    QList<Snippet> enabledSnippets() const;

    // No-ops for an unknown identifier. False when the save failed (the change stays in memory),
    // with save()'s reason in errorString.
    bool update(const QUuid &id, const QString &trigger, const QString &content, bool isEnabled,
                QString *errorString = nullptr);
    bool setEnabled(const QUuid &id, bool isEnabled, QString *errorString = nullptr);

    // The most items an export may hold: a few thousand is more than a person keeps, and the
    // lists that show them are built for that.
    static constexpr qsizetype maxImportItems = 5000;

    // Imports a launcher's export: an array of items, or an object whose "snippets" holds one.
    // Throws SnippetImportError, with nothing changed, when the document has neither shape or
    // when the imported snippets could not be saved, and SnippetImportLimitError when it holds
    // more than maxImportItems items.
    SnippetImportResult importSnippets(const QByteArray &json);

    static std::function<bool(const Snippet &)> hasID(const QUuid &id);

    void load();
    // Writes the list; on failure logs it, says why in errorString and keeps the list in memory.
    // A file that could not be loaded is set aside first, never overwritten.
    bool save(QString *errorString = nullptr);

Q_SIGNALS:
    void snippetsChanged();

private:
    QString m_dataFolder;
    Clock &m_clock;
    std::optional<QString> m_customFilePath;
    QList<Snippet> m_snippets;
    // The file on disk could not be read: it goes aside before the next save.
    bool m_keepUnreadableFile = false;
};

} // namespace quill
