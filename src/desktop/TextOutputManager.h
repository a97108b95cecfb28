// Puts text into the application in front: the text goes on the clipboard, the paste chord is
// posted (a terminal's own chord in a terminal, the text then also on offer as the primary
// selection), and the user's earlier clipboard comes back afterwards. Also posts BackSpaces to take
// typed text back, and lends its pieces (backup, paste, delayed restore) to streamed insertion.
//
// On X a paste is a request: the application pasted into fetches our text when it gets to it. The
// restore waits for that fetch and then the usual delay (bounded in all), so a slow target never
// gets the user's earlier clipboard instead; the streamed path waits for it before the next write.
//
// Insertions take turns through the clipboard: one holds it at a time (a whole insertion, or a
// stream from its start to its end), from its backup to its restore, and the next one's backup is
// read once the one before has given the clipboard back. The turn's token is the insertion: it
// holds the turn's hand-off, every write, chord, typing and wait for a fetch goes through it, and
// the turn ends in one place on every road (its restore, a cancel, a dropped token, the quit),
// once the keys it has under way stopped, after a look at who holds the clipboard then. The backup is read without
// holding up the main thread (an image's owner may encode it on request first). Every step asks the system who holds
// the clipboard before it acts (before our write, before each chord, at the restore): when anyone but the one the
// backup was read from (or our own latest write) holds it, the user copied something new, and it is neither written
// over nor restored over; what is left of the text is typed where it can be. Who a new owner is follows one rule
// (whoIsNewOwner): the backup's owner serving the backup is a guard, a third program serving our text a clipboard
// manager, the target's own program (or anyone serving something else) the user's copy. A guard gets no chord while it
// might still take the clipboard back before the target fetches: our first write over another program's clipboard is
// watched for that long before the chord, and the rest of that turn's text is typed. What a turn learns ends with it.
// With nothing to restore (no earlier owner, or nothing that could be read), our text is taken off the clipboard then
// instead. The backup lives in memory only; a clipboard too large to be backed up whole is not taken at all: the text
// is typed where the route can, else not inserted. Only the target's own fetch is a fetch: other readers (a clipboard
// manager; the compositor, which copies each write before any window of its own pastes it) prove nothing. When the
// desktop refuses us the keyboard (a portal's dialog), our text stays on the clipboard for the user to paste by hand.
// Where the key route can lose a chord without a word (a portal's new virtual keyboard), a fetch after the chord is the
// proof it arrived: without one the chord goes again, and once the text is in it leaves the clipboard (an empty write),
// so that a first chord that was only late can't paste it twice; neither the next write nor the restore comes before
// the restore bound has passed since the repeated chord, so that it can't paste them either. Where the chord would not
// paste our clipboard (a compositor that doesn't carry it to the native window in front), the text is typed instead and
// the clipboard left alone; text that can't be typed is not inserted at all, rather than pasting whatever the user
// copied last.
#pragma once

#include "desktop/ClipboardHandOff.h"
#include "platform/KeySender.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/RunningApplication.h"
#include "platform/Workspace.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quill {

class TextOutputManager : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        std::chrono::milliseconds beforePaste {50};
        std::chrono::milliseconds beforeStreamedPaste {30};
        std::chrono::milliseconds beforeRestore {500};
        // The restore comes at the latest this long after the chord, fetched or not.
        std::chrono::milliseconds restoreBound {2000};
        // The whole backup's reads of another program's clipboard, its targets and every type
        // (an image's owner may encode it on request first; an editor encoding a large screenshot
        // under load took 1.5 s). A whole insertion waits this long at most before its text goes
        // in; a dictation ends in it, so the user is waiting already, and an owner slower than this
        // gets the text typed instead.
        std::chrono::milliseconds backupBound {3000};
        // On a route that can lose a chord: a chord whose text nobody fetched this long after its
        // keys were taken is sent again, at most chordRepeats times.
        std::chrono::milliseconds chordRepeatAfter {1500};
        int chordRepeats = 2;
        // There, the compositor's own copy of a new write (at once on an idle machine, seconds later
        // on a loaded one) is waited for this long at most before the first chord.
        std::chrono::milliseconds compositorCopyBound {3000};
        // How long our first write over another program's clipboard is watched before the chord:
        // a clipboard guard takes it back within this (they do within 200 ms), and a chord sent
        // before it could have the target fetch the guard's clipboard.
        std::chrono::milliseconds guardWatch {250};
        // How long the look at what a new owner of the clipboard serves may take (off the main
        // thread): a clipboard manager serving our text answers at once.
        std::chrono::milliseconds ownerLook {1000};
    };

    // The most a backup holds, all types together, in memory for the seconds of an insertion: a
    // screenshot of an 8K screen as a PNG of noise (the worst case) fits. A clipboard holding
    // more is not taken at all.
    static constexpr qsizetype maximumBackupBytes = qsizetype(160) * 1024 * 1024;
    // The text-like types, backed up first; every other type on offer (an image, another
    // program's own) follows within the backup's time, so that whatever the user copied comes
    // back. Where that can't all be read, the clipboard is not taken for the insertion.
    static const QStringList &clipboardBackupTypes();

    // An insertion's turn; hand it back to restoreClipboardAfterDelay(). Dropped without that, it
    // is handed back by itself after the restore delay.
    class ClipboardBackupToken
    {
    public:
        bool hasBackup() const;
        bool isValid() const { return m_hold != nullptr; }

    private:
        friend class TextOutputManager;
        struct Hold;
        std::shared_ptr<Hold> m_hold;
        std::shared_ptr<ClipboardHandOff> turn() const;
    };

    TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions, Workspace &workspace,
                      Timings timings, QObject *parent = nullptr);
    TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions, Workspace &workspace,
                      QObject *parent = nullptr);
    ~TextOutputManager() override;

    const Timings &timings() const { return m_timings; }

    // Whether the insertion waiting for its turn is still wanted when the turn comes (a Cancel
    // meanwhile: no).
    using StillWanted = std::function<bool()>;

    // Waits for its turn, then: backup, write, wait, paste chord, wait for the target's fetch; or
    // types the text, holding the turn until its last key. True once the text was fetched (or
    // typed): false without synthetic input, when a target is given and is not the active
    // application at the chord, when nothing fetched the text within the bound (after the chord's
    // repeats on a route that can lose one), or when it was no longer wanted at its turn (nothing
    // went in then, and problem() is empty). Returns at the fetch, so that the HUD says "Inserted"
    // with the text; the restore follows its delay on its own.
    QCoro::Task<bool> insertText(QString text, std::optional<RunningApplication> target = std::nullopt,
                                 StillWanted stillWanted = {});
    // Why the latest insertion left its text out, in a line for the user ("The clipboard's
    // program doesn't answer…"); empty when nothing stood in its way that the user can act on.
    QString problem() const { return m_problem; }
    // The backup of the insertion under way (empty between turns).
    const ClipboardBackup &heldBackup() const;
    // A streamed insertion begins: a key route refused during an earlier one may ask again.
    void beginInsertion() { m_keys.beginInsertion(); }
    // Within the token's turn: write, wait, paste chord; no backup, no restore. True when the chord
    // was posted (on a route that can lose a chord, it is repeated first while nothing fetches
    // the text), or the text was typed instead (then lastPasteWasTyped(): no fetch is to be
    // waited for). Nothing goes in outside a turn (an invalid token, or one whose turn ended).
    QCoro::Task<bool> pasteText(ClipboardBackupToken token, QString text,
                                std::optional<RunningApplication> target = std::nullopt);
    bool lastPasteWasTyped() const { return m_lastBurstTyped; }
    // How much of the latest typed text went in (all of it unless a typing stopped short).
    qsizetype lastTypedLength() const { return m_lastTypedLength; }
    // The token's insertion is cancelled: a typing under way stops at its next run, no chord or
    // write of it goes any more, and its turn ends once its keys stopped.
    void cancel(const ClipboardBackupToken &token);

    // Waits for a turn (first come, first served, however long the one before takes), then
    // reads the clipboard's backup for it off the main thread. The token is the turn: hand it
    // back to restoreClipboardAfterDelay(); dropped without that, it is handed back by itself
    // after the restore delay. An invalid token when the turns were ended at quit meanwhile.
    QCoro::Task<ClipboardBackupToken> backupClipboard();
    // Waits until a reader fetched our latest write and then the restore delay (at most
    // restoreBound in all, never less than the delay), then ends the turn: what is still ours
    // goes back. Whether our latest write was fetched (true when we wrote none).
    QCoro::Task<bool> restoreClipboardAfterDelay(ClipboardBackupToken token);
    // The same wait for the fetch, but returns as soon as it is known whether the text was fetched;
    // the delay and the restore follow on their own.
    QCoro::Task<bool> restoreClipboardWhenFetched(ClipboardBackupToken token);
    // Waits until a reader fetched the token's latest write, at most `bound`; whether one did (true
    // when it wrote none). Where a clipboard manager serves our text, the target's fetch can't be
    // seen: the whole bound is given to it.
    QCoro::Task<bool> waitForFetch(ClipboardBackupToken token, std::chrono::milliseconds bound);
    // Whether an insertion holds its turn.
    bool isBackupHeld() const { return m_turn != nullptr; }
    // Insertions waiting for their turn.
    int waitingTurns() const { return int(m_waiting.size()); }
    // At quit, when no delay will end any more: the turn under way ends now (its look at the
    // clipboard's owner made at once, bounded), and the waits for a turn end.
    void restorePendingNow();

    // The paste chord alone; false when nothing was posted.
    bool postPasteKeyStroke(PasteChord chord = PasteChord::controlV);
    // The chord the target (else the application in front) pastes with: a terminal's own.
    PasteChord pasteChordFor(const std::optional<RunningApplication> &target);
    // count BackSpaces; false when nothing was posted (no synthetic input, count <= 0, or a target
    // given that is not active).
    bool deleteBackward(int count, std::optional<RunningApplication> target = std::nullopt);

    // The type that marks our transient text, so that clipboard managers that honour it keep it
    // out of their history.
    static const QString &transientMarkType();

signals:
    // From restorePendingNow(): the restore delays still running end now.
    void pendingRestoresDue();
    // The insertion that held its turn gave the clipboard back: the next may take its turn.
    void clipboardTurnFreed();
    // A chord or a typing of some turn stopped sending keys.
    void keysStopped();

private:
    using Turn = std::shared_ptr<ClipboardHandOff>;
    struct FetchOutcome
    {
        bool fetched = false;
        // What is left of the restore delay then.
        std::chrono::milliseconds rest {0};
    };
    // Waits for the turn first in line to be this ticket's; an invalid token when the turns ended
    // at quit meanwhile, or it was no longer wanted then (its place is given up).
    QCoro::Task<ClipboardBackupToken> takeTurn(StillWanted stillWanted);
    // The one ending of a turn, on every road: once the keys it has under way stopped, a look off
    // the main thread at who holds the clipboard (whoIsNewOwner), the hand-off's end by that, and
    // the next turn.
    QCoro::Task<> endTurn(Turn turn);
    // The same after `delay` (cut short at quit).
    QCoro::Task<> endTurnAfter(Turn turn, std::chrono::milliseconds delay);
    // The end at once, its look bounded and on this thread: at quit, and when this manager goes.
    void endTurnNow(const Turn &turn);
    // The end itself, from what the look found.
    void finishTurn(const Turn &turn, NewOwner owner);
    // Who holds the clipboard now, read off the main thread (within ownerLook); noted in the turn
    // (a clipboard manager's claim).
    QCoro::Task<NewOwner> lookAtOwner(Turn turn, int looksLeft = 3);
    NewOwner lookAtOwnerNow(const Turn &turn);
    // The rule's facts, but for what the owner serves.
    OwnerFacts ownerFacts(const ClipboardHandOff &turn);
    OwnerFacts::Serves servedBy(const ClipboardHandOff &turn, const Pasteboard::DataRead &served);
    // Waits for the fetch of our latest write, at most the restore bound.
    QCoro::Task<FetchOutcome> waitForFetchThenRest(Turn turn);
    // What is left of the restore delay `waited` after the chord.
    static std::chrono::milliseconds restoreDelayLeft(const Timings &timings, std::chrono::milliseconds waited,
                                                      bool fetched);
    // Where the route can lose the chord just posted: sends it again while nothing fetches the
    // text. The last chord's outcome.
    QCoro::Task<KeySender::ChordOutcome> repeatUnfetchedChord(Turn turn, std::optional<RunningApplication> target,
                                                              PasteChord chord);
    // Takes our text off after a repeated chord brought it in (an empty write of ours).
    void withdrawOwnText(ClipboardHandOff &turn);
    // The same after the restore delay, unless the clipboard changed meanwhile: the compositor
    // hands what it fetched on to a native window in its own time, and a new owner before it is
    // done cancels that hand-off.
    void withdrawOwnTextSoon(const Turn &turn);
    QCoro::Task<> withdrawAfter(Turn turn, qint64 change);
    // How long a chord sent again may still arrive.
    std::chrono::milliseconds repeatedChordGrace(const ClipboardHandOff &turn) const;
    QCoro::Task<> waitOutRepeatedChord(Turn turn);
    QCoro::Task<ClipboardBackup> readBackup(Pasteboard::Selection selection);
    // One read of every type on offer, within what `left` says is left of the bound.
    QCoro::Task<ClipboardBackup> readBackupOnce(Pasteboard::Selection selection,
                                                std::function<std::chrono::milliseconds()> left);
    // Reads the clipboard's backup into the turn.
    QCoro::Task<bool> backUpInto(Turn turn);
    // Puts our text on the clipboard; false when it didn't take the clipboard (its owner kept or
    // took it back, or the user claimed either selection since): then nothing of ours is there to
    // paste.
    bool writeOwnText(ClipboardHandOff &turn, const QString &text, PasteChord chord,
                      const std::optional<RunningApplication> &target);
    // The clipboard's claim isn't our latest write's: who holds it now. A clipboard manager serving
    // our text is noted, and the chord may paste from it.
    QCoro::Task<bool> managerServesOurText(Turn turn);
    // Nothing more of this turn goes through the clipboard, and nothing is restored.
    void giveUpClipboard(ClipboardHandOff &turn, ClipboardBackup::Shortfall why);
    // Waits `settle` after our write; our first write over another program's clipboard at least
    // the guard watch, ending early if it is taken back. False when our claim didn't hold.
    QCoro::Task<bool> watchForGuard(Turn turn, std::chrono::milliseconds settle);
    // After a repeated chord's grace: our text on the clipboard, then the chord once `settle` has
    // passed; `failed` with lostAtLatestWrite set when the clipboard stayed its owner's.
    QCoro::Task<KeySender::ChordOutcome> writeAndChord(Turn turn, QString text, PasteChord chord,
                                                       std::optional<RunningApplication> target,
                                                       std::chrono::milliseconds settle);
    // The chord on the target's route (the desktop's portal for a native Wayland window): only
    // while the target is in front, asked again as the keys go.
    QCoro::Task<KeySender::ChordOutcome> postPasteChord(Turn turn, std::optional<RunningApplication> target,
                                                        PasteChord chord);
    // The look the keys take right before they go: the turn still wanted, the target in front.
    KeySender::Check checkAtKeys(const Turn &turn, const std::optional<RunningApplication> &target, bool typing);
    // The one decision of an insertion's route, from its record: paste where the chord pastes our
    // clipboard and the clipboard may be taken; else type where every character can be typed;
    // else nothing goes in, and problem() says why.
    enum class Route { paste, type, none };
    Route routeFor(const std::optional<RunningApplication> &target, const QString &text, const ClipboardBackup &backup);
    // Inserts along the route decided; the clipboard is not touched on the typed route.
    QCoro::Task<bool> insertAlong(Turn turn, Route route, QString text, std::optional<RunningApplication> target);
    // Fetches by the target's reader, the compositor's own copy included.
    int readerFetches(const ClipboardHandOff &turn);
    // Fetches of the turn's latest write by the application pasted into, since the write: a
    // clipboard manager's, or the compositor's own copy, are none of them.
    int targetFetches(const ClipboardHandOff &turn);
    QCoro::Task<bool> waitForFetchInTurn(Turn turn, std::chrono::milliseconds bound);
    // Waits until count() exceeds `above`, at most `bound`; whether it did.
    QCoro::Task<bool> waitForFetches(std::function<int()> count, int above, std::chrono::milliseconds bound);
    void release(const std::shared_ptr<ClipboardBackupToken::Hold> &hold);
    void releaseAbandoned(const Turn &turn);
    void keepOwnTextForTheUser(ClipboardHandOff &turn);
    QCoro::Task<bool> typeText(Turn turn, QString text, std::optional<RunningApplication> target);
    bool pastesOurClipboard(const std::optional<RunningApplication> &target);
    // The pasteboard is gone (it may go first at quit): nothing may touch it any more.
    bool pasteboardGone() const { return m_pasteboardAlive.isNull(); }
    bool targetIsActive(const std::optional<RunningApplication> &target);
    // Our latest write is still what the clipboard (and, for a Shift+Insert, the primary
    // selection) serves.
    bool ourTextIsOnOffer(const ClipboardHandOff &turn, PasteChord chord);
    // The program of the application the text goes to (0: unknown).
    qint64 targetProcess(const std::optional<RunningApplication> &target);

    Pasteboard &m_pasteboard;
    QPointer<Pasteboard> m_pasteboardAlive;
    KeySender &m_keys;
    Permissions &m_permissions;
    Workspace &m_workspace;
    Timings m_timings;

    // The turn holding the clipboard, until its end; null between turns.
    Turn m_turn;
    quint64 m_turnNumber = 0;
    // Tickets waiting for a turn, first come first served.
    std::deque<quint64> m_waiting;
    quint64 m_lastTicket = 0;
    // Counts the ends at quit: a wait from before one ends with it.
    quint64 m_generation = 0;
    // Why the latest insertion didn't go in; empty when it did.
    QString m_problem;
    // Whether the latest pasteText() went in by typing, and how much of the latest typing went in.
    bool m_lastBurstTyped = false;
    qsizetype m_lastTypedLength = 0;
};

} // namespace quill
