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
    // types() and data(type, within) for a backup, which may read another program's clipboard
    // for a second and more: where that blocks, it is done off the caller's thread, which goes on
    // meanwhile. Here they answer at once.
    virtual QCoro::Task<QStringList> readTypes() { co_return types(); }
    virtual QCoro::Task<QByteArray> readData(QString type, std::chrono::milliseconds within)
    {
        co_return data(type, within);
    }

    // Replaces the contents with one item; empty clears them.
    virtual void write(const Item &item, WriteKind kind) = 0;
    // Whether the clipboard still offers exactly this item's data: our own write, or the same data
    // taken over by a clipboard manager.
    virtual bool holds(const Item &item) = 0;
    // Offers our latest own write as the primary selection too (what xterm's Shift+Insert pastes);
    // a reader's fetch there counts as a fetch of the write. Every write() withdraws it, and so
    // does withdrawPrimarySelection(), while it is still ours.
    virtual void offerAsPrimarySelection(const Item &item) = 0;
    virtual void withdrawPrimarySelection() = 0;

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
        bool operator==(const Reader &) const = default;
    };
    // The reader of each fetch of our latest own write, in order.
    virtual QList<quint64> ownWriteReaders() { return QList<quint64>(ownWriteFetches(), 0); }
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
