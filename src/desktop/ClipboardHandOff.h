// One insertion's hand-off of the clipboard, from the moment its turn is granted to its restore:
// the backup it read, our latest write with the claim it made (one value, written only here, by
// every write and every withdrawal), the primary selection's backup and our offer of it, why the
// clipboard was given up, the fetches it waits for. It ends once, on every road (and in its
// destructor): what is still ours goes back to what the backup holds, else is withdrawn; what
// anyone else claimed since stays theirs.
#pragma once

#include "platform/Pasteboard.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>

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

    explicit ClipboardHandOff(Pasteboard &pasteboard);
    ~ClipboardHandOff();
    ClipboardHandOff(const ClipboardHandOff &) = delete;
    ClipboardHandOff &operator=(const ClipboardHandOff &) = delete;

    // The clipboard as the turn found it, and the primary selection where a Shift+Insert pastes it.
    ClipboardBackup backup;
    std::optional<ClipboardBackup> primaryBackup;

    // Our latest write to the selection; absent before the first (or once left to the user).
    const std::optional<OwnWrite> &latest(Selection selection = Selection::clipboard) const
    {
        return m_latest[index(selection)];
    }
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

    // Fetches of our latest write by its target before its latest chord (none yet: absent); -1
    // once it is known to be in.
    std::optional<int> fetchesAtChord;
    // Who fetches for the target of our latest write (absent: every reader counts), and whether
    // the first of its fetches is the compositor's own copy of the write.
    std::optional<Pasteboard::Reader> targetReader;
    bool firstFetchIsCopy = false;
    // Since the last chord sent again; invalid when none was.
    QElapsedTimer sinceRepeatedChord;

    // Gives back what is still ours: the backup where it holds something, else our text
    // withdrawn; on the primary selection the same. `overManager`: the clipboard's owner was seen
    // serving our latest text (a clipboard manager took it over), so the user's copy goes back
    // over it. Once; the destructor ends a hand-off not ended yet (without that look).
    void end(bool overManager = false);
    bool hasEnded() const { return m_ended; }

private:
    static int index(Selection selection) { return selection == Selection::clipboard ? 0 : 1; }
    void giveBack(Selection selection, const std::optional<ClipboardBackup> &found);

    QPointer<Pasteboard> m_pasteboard;
    std::optional<OwnWrite> m_latest[2];
    std::optional<ClipboardBackup::Shortfall> m_givenUp;
    bool m_ended = false;
};

} // namespace quill
