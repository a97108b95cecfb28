// The clipboard: typed data read and written, and a change count of our own. Types are MIME types
// ("text/plain", "text/html"); the X selection's protocol targets never appear among them.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace quill {

class Pasteboard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // One item: its data by type.
    using Item = QMap<QString, QByteArray>;
    enum class WriteKind {
        own, // text of ours, put there to be pasted
        restore, // the user's earlier contents put back
        userCopy, // a copy the user asked for: counts as the user's change, not ours
    };
    // Every operation below works on the clipboard unless told otherwise.
    enum class Selection {
        clipboard,
        primary, // what a terminal's Shift+Insert pastes
    };

    virtual ~Pasteboard() = default;

    // Grows by one for every change of the contents we notice, ours included.
    virtual qint64 changeCount() = 0;
    // Whether the latest change was one of our writes (and which kind); false once anyone else
    // takes the clipboard, and after a userCopy. Lets the change monitor ignore our pastes and
    // restores.
    virtual bool lastChangeIsOurs() = 0;
    virtual WriteKind lastOwnWriteKind() = 0;

    // The types on offer now, each once as the owner offers it (one name for its plain text in
    // every encoding, "text/plain"; one image format, PNG where offered), never a target that is
    // no data (a request with side effects, such as X's DELETE); empty when there is nothing, or
    // when the owner does not answer soon (a hung owner would otherwise stall the caller).
    virtual QStringList types() = 0;
    // One type's data; null when it can't be had.
    virtual QByteArray data(const QString &type) = 0;
    // The same, given up when it hasn't come within `within` (nor the owner's usual deadline).
    virtual QByteArray data(const QString &type, std::chrono::milliseconds within) = 0;
    // How a read of the clipboard for a backup ended.
    enum class ReadEnd {
        answered, // the owner answered (an answer can be empty)
        noOwner, // nobody holds the clipboard: nothing was copied
        noAnswer, // the owner didn't answer in the time given
        refused, // the owner refused the type it listed
        tooLarge, // the data is larger than the caller keeps (announced or sent)
        stopped, // the pasteboard went away, or the program quits
    };
    struct TypesRead
    {
        QStringList types;
        ReadEnd end = ReadEnd::noOwner;
        // Who holds the clipboard, for the diagnostics and the user ("" where unknown).
        QString owner;
    };
    struct DataRead
    {
        QByteArray data;
        ReadEnd end = ReadEnd::noAnswer;
    };
    // types() and data() for a backup, which may read another program's clipboard for a second
    // and more: where that blocks, it is done off the caller's thread, which goes on meanwhile.
    // Each says how it ended, so that an owner that hasn't answered is never taken for one that
    // holds nothing. Here they answer at once, and nobody holds the primary selection.
    virtual QCoro::Task<TypesRead> readTypes(std::chrono::milliseconds within,
                                             Selection selection = Selection::clipboard)
    {
        Q_UNUSED(within);
        if (selection == Selection::primary)
            co_return TypesRead {{}, ReadEnd::noOwner, {}};
        const QStringList offered = types();
        co_return TypesRead {offered, offered.isEmpty() ? ReadEnd::noOwner : ReadEnd::answered, {}};
    }
    virtual QCoro::Task<DataRead> readData(QString type, std::chrono::milliseconds within, qsizetype maxBytes,
                                           Selection selection = Selection::clipboard)
    {
        if (selection == Selection::primary)
            co_return DataRead {{}, ReadEnd::noOwner};
        QByteArray bytes = data(type, within);
        if (bytes.size() > maxBytes)
            co_return DataRead {{}, ReadEnd::tooLarge};
        const ReadEnd end = bytes.isNull() ? ReadEnd::noAnswer : ReadEnd::answered;
        co_return DataRead {std::move(bytes), end};
    }
    // Whether the selection's owner now is us, serving exactly this item: the chord pastes what
    // the owner serves, so without this it would paste another program's clipboard.
    virtual bool ownsWith(const Item &item, Selection selection = Selection::clipboard)
    {
        if (selection == Selection::primary)
            return claim(selection).ours;
        return lastChangeIsOurs() && holds(item);
    }

    // Who holds a selection, as the system says at the moment of the call (on X a round trip to
    // the server, never a cached view): the owner's window, the time of its claim, and how many
    // claims were seen until then, anyone's. Equal claims: nobody took the selection in between.
    struct Claim
    {
        quint64 owner = 0;
        quint64 time = 0;
        quint64 serial = 0;
        // The owner is us.
        bool ours = false;
        bool operator==(const Claim &) const = default;
    };
    virtual Claim claim(Selection selection = Selection::clipboard)
    {
        if (selection == Selection::primary)
            return {0, 0, 0, true};
        return {0, 0, quint64(changeCount()), lastChangeIsOurs()};
    }
    // The process of the selection's owner, as the system says now (on X the owner window's client,
    // through the X-Resource extension); 0 when nobody holds it or it can't be told.
    virtual qint64 ownerProcess(Selection selection = Selection::clipboard)
    {
        Q_UNUSED(selection);
        return 0;
    }
    // Replaces the selection's contents with one item; empty clears them (of the primary
    // selection: only while it is ours, as a selection the user made since is theirs). Nothing
    // else changes: a write to one selection leaves the other as it is. An own write to the
    // primary selection counts its fetches as fetches of the clipboard's latest own write.
    virtual void write(const Item &item, WriteKind kind, Selection selection = Selection::clipboard) = 0;
    // Whether the clipboard still offers exactly this item's data: our own write, or the same data
    // taken over by a clipboard manager.
    virtual bool holds(const Item &item) = 0;

    // How often a reader fetched text of our latest own write: 0 until the application we pasted
    // into asks for it (on X a paste is a request to us that comes when the target gets to it).
    virtual int ownWriteFetches() = 0;

    // Who fetched: on X the client that asked (its resource base), the same for every window of
    // one program. 0 where it can't be told.
    struct Reader
    {
        quint64 client = 0;
        // The compositor, carrying our clipboard to a native Wayland window: its own copy of a
        // write comes through it too.
        bool isCompositor = false;
        // Its program's process (0: unknown): a program may read on connections of its own
        // besides its window's.
        qint64 process = 0;
        bool operator==(const Reader &) const = default;
    };
    // The reader of each fetch of our latest own write, in order.
    virtual QList<quint64> ownWriteReaders() { return QList<quint64>(ownWriteFetches(), 0); }
    // The process of each of those readers, in the same order (0 where it can't be told).
    virtual QList<qint64> ownWriteReaderProcesses() { return QList<qint64>(ownWriteReaders().size(), 0); }
    // The reader whose fetches are the application's pastes; absent where fetches can't be told
    // apart (then every fetch counts as the application's).
    virtual std::optional<Reader> readerOf(const RunningApplication &application)
    {
        Q_UNUSED(application);
        return std::nullopt;
    }
    // Whether every change of the contents, anyone's, reaches the change listener (X's XFixes
    // reports each new owner): then nothing needs to poll the count.
    virtual bool reportsEveryChange() { return false; }

    // Called on the main thread after every change the count notices, once lastChangeIsOurs()
    // tells whose it was. One listener: the change monitor.
    void setChangeListener(std::function<void()> listener) { m_changeListener = std::move(listener); }

Q_SIGNALS:
    // A reader fetched text of our latest own write (each time one does).
    void ownWriteFetched();

protected:
    void notifyChange() const
    {
        if (m_changeListener)
            m_changeListener();
    }

private:
    std::function<void()> m_changeListener;
};

} // namespace quill
