// One insertion's turn at the clipboard and its hand-off, from the moment the turn is granted to its
// end: the backup it read, our latest write with the claim it made (one value, written only here, by
// every write and every withdrawal), the primary selection's backup and our offer of it, why the
// clipboard was given up, what the turn learnt of other owners, the fetches it waits for, the keys
// it has under way. The insertion's token holds it; every step of the insertion goes through it.
// It ends once: what is still ours (or a clipboard manager's copy of it) goes back to what the
// backup holds, else is withdrawn; what anyone else claimed since stays theirs.
#pragma once

#include "platform/Pasteboard.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

#include <optional>

namespace quill {

// What a backup of the clipboard is: the record every step of an insertion decides from. It
// holds the contents as they were (each type within the size limit), or says that nothing was
// copied, or that not all of it could be kept: then which owner, which type and why, and the
// clipboard is not taken.
struct ClipboardBackup
{
    enum class State {
        // Everything on offer is kept: taken, the clipboard comes back as it was.
        complete,
        // No owner, or one that offers nothing: taken, the clipboard is given back empty.
        nothingCopied,
        // Not all of it could be read: taken, it would come back emptier. Never taken.
        incomplete,
    };
    enum class Shortfall {
        none,
        // The owner didn't answer (its targets or a type) within the backup's time.
        noAnswer,
        // It listed a text and kept sending none.
        textNeverSent,
        // More than a backup keeps.
        tooLarge,
        // The pasteboard went away, or the program quits.
        gone,
        // Our text couldn't take the clipboard: its owner took it back.
        notTaken,
        // The user copied something new while the text went in: theirs stays on the clipboard.
        userCopied,
    };
    State state = State::nothingCopied;
    QList<Pasteboard::Item> items;
    // Whose clipboard this is: the claim it was read from. Every step of the hand-off compares
    // the clipboard's claim then with it (or with our own write's), and writes or restores
    // nothing over anyone else's.
    Pasteboard::Claim claim;
    QString owner;
    QString type;
    Shortfall shortfall = Shortfall::none;

    bool canTake() const { return state != State::incomplete; }
    bool hasContents() const { return state == State::complete && !items.isEmpty(); }
    static ClipboardBackup incompleteBecause(Shortfall why, QString owner = {}, QString type = {});
    // The line the user reads when the text couldn't go in because of it.
    QString reason() const;
    // The same, for the diagnostics: owner, type and why.
    QString describe() const;
};

// Who holds the clipboard after our write, from who it is (its process, as the X server names it),
// what it serves and what we know of the turn: one rule for every step that meets a new owner.
enum class NewOwner {
    // Our latest write still holds it.
    ours,
    // Nobody holds it.
    nobody,
    // The backup's owner took it back, serving the backup: the chord would paste the user's old copy.
    guard,
    // A third program took our text over and serves it: the chord pastes it, and the user's copy
    // goes back over it at the end.
    manager,
    // Anything else: a copy the user made (the dictated words copied in the target, or anything new).
    usersCopy,
};
struct OwnerFacts
{
    enum class Serves { backup, ourText, other };
    bool ours = false;
    bool nobody = false;
    quint64 window = 0;
    qint64 process = 0;
    // The backup's owner, and the program of the application the text goes to (0: unknown).
    quint64 backupWindow = 0;
    qint64 backupProcess = 0;
    qint64 targetProcess = 0;
    Serves serves = Serves::other;
};
NewOwner whoIsNewOwner(const OwnerFacts &facts);
// Whether a served text is ours as a reader sees it: a clipboard manager may trim it, add a line
// end, change the line ends or its encoding, or offer only Latin-1 (with "?" for the rest).
bool servesSameText(const QByteArray &served, const QString &ours);

class ClipboardHandOff
{
public:
    using Selection = Pasteboard::Selection;
    // What we put on a selection, and the claim the server gave it.
    struct OwnWrite
    {
        Pasteboard::Item item;
        Pasteboard::Claim claim;
    };

    ClipboardHandOff(Pasteboard &pasteboard, quint64 number);
    ClipboardHandOff(const ClipboardHandOff &) = delete;
    ClipboardHandOff &operator=(const ClipboardHandOff &) = delete;

    // The turn's place in the line of turns.
    quint64 number() const { return m_number; }

    // The clipboard as the turn found it, and the primary selection where a Shift+Insert pastes it.
    ClipboardBackup backup;
    // The process of the backup's owner, asked as the backup was read (0: unknown).
    qint64 backupProcess = 0;
    std::optional<ClipboardBackup> primaryBackup;
    // The program of the application the turn's text goes to (0: unknown).
    qint64 targetProcess = 0;

    // Our latest write to the selection; absent before the first (or once left to the user).
    const std::optional<OwnWrite> &latest(Selection selection = Selection::clipboard) const
    {
        return m_latest[index(selection)];
    }
    // The text of our latest write to the clipboard.
    QString latestText() const;
    // Puts our item on the selection and notes it with the claim it made. The one place that
    // writes for the insertion: a withdrawal is an (empty-text) write too.
    void write(const Pasteboard::Item &item, Selection selection);
    // Whether the selection's claim is still our latest write's: nobody claimed it since. A
    // clipboard manager that serves our latest text counts as ours once seen doing so.
    bool stillOurs(Selection selection = Selection::clipboard) const;
    // The claim of a clipboard manager seen serving our latest text; reset by every write.
    std::optional<Pasteboard::Claim> managerClaim;
    // Our text stays on the clipboard for the user to paste by hand: nothing is given back.
    void leaveToUser();

    // Nothing more of this turn goes through the clipboard, and nothing is restored over whoever
    // holds it.
    void giveUp(ClipboardBackup::Shortfall why) { m_givenUp = why; }
    bool isGivenUp() const { return m_givenUp.has_value(); }
    ClipboardBackup::Shortfall givenUpBecause() const { return m_givenUp.value_or(ClipboardBackup::Shortfall::none); }
    // Set when the latest write turned out not to hold the clipboard (at the write or the chord).
    bool lostAtLatestWrite = false;
    // Whether the turn's first write over another program's clipboard was watched.
    bool watched = false;

    // Whether the insertion is still wanted: a Cancel (asked at its turn, before the first write,
    // and before each run of keys), or the stream's own cancel.
    std::function<bool()> stillWanted;
    bool cancelled = false;
    bool isWanted() const { return !cancelled && (!stillWanted || stillWanted()); }
    // Chords and typings of this turn whose keys may still go: the turn ends only after them.
    int keysUnderWay = 0;
    // The end has begun (its look at the owner is under way); it ends once.
    bool ending = false;

    // Fetches of our latest write by its target before its latest chord (none yet: absent); -1
    // once it is known to be in.
    std::optional<int> fetchesAtChord;
    // Who fetches for the target of our latest write (absent: every reader counts), and whether
    // the first of its fetches is the compositor's own copy of the write.
    std::optional<Pasteboard::Reader> targetReader;
    bool firstFetchIsCopy = false;
    // Whether the target had fetched our latest write when the turn ended: a burst's wait that
    // outlasts the turn (a cancel) still learns whether its text went in.
    bool fetchedAtEnd = false;
    // Since the last chord sent again; invalid when none was.
    QElapsedTimer sinceRepeatedChord;

    // Gives back what the new owner's kind leaves ours to give: over our own write or a clipboard
    // manager's copy of it (or an empty clipboard), the backup where it holds something, else our
    // text withdrawn; a guard's or the user's copy stays. On the primary selection, what is still
    // ours likewise. Once.
    void end(NewOwner owner);
    bool hasEnded() const { return m_ended; }

private:
    static int index(Selection selection) { return selection == Selection::clipboard ? 0 : 1; }
    void giveBack(Selection selection, const std::optional<ClipboardBackup> &found);

    QPointer<Pasteboard> m_pasteboard;
    quint64 m_number = 0;
    std::optional<OwnWrite> m_latest[2];
    std::optional<ClipboardBackup::Shortfall> m_givenUp;
    bool m_ended = false;
};

} // namespace quill
