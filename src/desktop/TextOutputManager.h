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
// read once the one before has given the clipboard back. The backup is read without holding up
// the main thread (an image's owner may encode it on request first). Every step asks the system
// who holds the clipboard before it acts (before our write, before each chord, at the restore):
// when anyone but the one the backup was read from (or our own latest write) holds it, the user
// copied something new, and it is neither written over nor restored over; what is left of the
// text is typed where it can be. A program seen taking the clipboard back from our write (a
// clipboard guard) gets no chord while it might still do so before the target fetches: our
// first write over another program's clipboard is watched for that long before the chord, and
// while that program holds the clipboard later insertions type their text. With nothing to
// restore (no earlier owner, or nothing that could be read), our text is taken off the clipboard
// then instead. The backup lives in memory only; a clipboard too large to be backed up whole is
// not taken at all: the text is typed where the route can, else not inserted.
// Only the target's own fetch is a fetch: other readers (a clipboard manager; the compositor,
// which copies each write before any window of its own pastes it) prove nothing.
// When the desktop refuses us the keyboard (a portal's dialog), our text stays on the clipboard
// for the user to paste by hand. Where the key route can lose a chord without a word (a portal's
// new virtual keyboard), a fetch after the chord is the proof it arrived: without one the chord
// goes again, and once the text is in it leaves the clipboard (an empty write), so that a first
// chord that was only late can't paste it twice; neither the next write nor the restore comes
// before the restore bound has passed since the repeated chord, so that it can't paste them either.
// Where the chord would not paste our clipboard (a compositor that doesn't carry it to the native
// window in front), the text is typed instead and the clipboard left alone; text that can't be
// typed is not inserted at all, rather than pasting whatever the user copied last.
#pragma once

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

#include <chrono>
#include <functional>
#include <memory>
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
    };

    // The most a backup holds, all types together, in memory for the seconds of an insertion: a
    // screenshot of an 8K screen as a PNG of noise (the worst case) fits. A clipboard holding
    // more is not taken at all.
    static constexpr qsizetype maximumBackupBytes = qsizetype(160) * 1024 * 1024;
    // The text-like types, backed up first; every other type on offer (an image, another
    // program's own) follows within the backup's time, so that whatever the user copied comes
    // back. Where that can't all be read, the clipboard is not taken for the insertion.
    static const QStringList &clipboardBackupTypes();

    // A share in the pending backup; hand it back to restoreClipboardAfterDelay(). Dropped without
    // that, it is handed back by itself after the restore delay.
    class ClipboardBackupToken
    {
    public:
        bool hasBackup() const;
        bool isValid() const { return m_hold != nullptr; }

    private:
        friend class TextOutputManager;
        struct Hold;
        std::shared_ptr<Hold> m_hold;
    };

    TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions, Workspace &workspace,
                      Timings timings, QObject *parent = nullptr);
    TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions, Workspace &workspace,
                      QObject *parent = nullptr);
    ~TextOutputManager() override;

    const Timings &timings() const { return m_timings; }

    // Backup, write, wait, paste chord, wait for the target's fetch. True once the text was fetched:
    // false without synthetic input, when a target is given and is not the active application at
    // the chord, or when nothing fetched the text within the bound (after the chord's repeats on a
    // route that can lose one). Returns at the fetch, so that the
    // HUD says "Inserted" with the text; the restore follows its delay on its own.
    QCoro::Task<bool> insertText(QString text, std::optional<RunningApplication> target = std::nullopt);
    // Why the latest insertion left its text out, in a line for the user ("The clipboard's
    // program doesn't answer…"); empty when nothing stood in its way that the user can act on.
    QString problem() const { return m_problem; }
    // The backup held now (for the insertions under way).
    const ClipboardBackup &heldBackup() const { return m_backup; }
    // A streamed insertion begins: a key route refused during an earlier one may ask again.
    void beginInsertion() { m_keys.beginInsertion(); }
    // Write, wait, paste chord; no backup, no restore. True when the chord was posted (on a route
    // that can lose a chord, it is repeated first while nothing fetches the text), or the text was
    // typed instead (then lastPasteWasTyped(): no fetch is to be waited for).
    QCoro::Task<bool> pasteText(QString text, std::optional<RunningApplication> target = std::nullopt);
    bool lastPasteWasTyped() const { return m_lastBurstTyped; }

    // Takes a share in the backup: reads the clipboard first unless a backup is held already, or
    // shares the read under way. The read waits for another program's clipboard off the main
    // thread. An invalid token when the backup was handed back meanwhile (restorePendingNow()).
    QCoro::Task<ClipboardBackupToken> backupClipboard();
    void restoreClipboard(const ClipboardBackup &backup);
    // Waits for a reader to fetch our latest write and then the restore delay (at most restoreBound
    // in all, never less than the delay), then hands the token back: the last one restores.
    // Whether our latest write was fetched (true when we wrote none).
    QCoro::Task<bool> restoreClipboardAfterDelay(ClipboardBackupToken token);
    // The same wait for the fetch, but returns as soon as it is known whether the text was fetched;
    // the delay and the restore follow on their own.
    QCoro::Task<bool> restoreClipboardWhenFetched(ClipboardBackupToken token);
    // Waits until a reader fetched our latest write, at most `bound`; whether one did (true when
    // we wrote none).
    QCoro::Task<bool> waitForFetch(std::chrono::milliseconds bound);
    // Fetches of our latest write by the application pasted into, since the write: a clipboard
    // manager's, or the compositor's own copy, are none of them.
    int targetFetches();
    // Whether an insertion or restore still holds the backup.
    bool isBackupHeld() const { return m_holds > 0; }
    // At quit, when no delay will end any more: the backup still held goes back now, and the
    // waits for it end.
    void restorePendingNow();

    // The paste chord alone; false when nothing was posted.
    bool postPasteKeyStroke(PasteChord chord = PasteChord::controlV);
    // The chord on the target's route (the desktop's portal for a native Wayland window), once
    // the target is checked to be active.
    QCoro::Task<KeySender::ChordOutcome> postPasteChord(std::optional<RunningApplication> target, PasteChord chord);
    // The chord the target (else the application in front) pastes with: a terminal's own.
    PasteChord pasteChordFor(const std::optional<RunningApplication> &target);
    // count BackSpaces; false when nothing was posted (no synthetic input, count <= 0, or a target
    // given that is not active).
    bool deleteBackward(int count, std::optional<RunningApplication> target = std::nullopt);

signals:
    // From restorePendingNow(): the restore delays still running end now.
    void pendingRestoresDue();
    // The backup's read under way ended (or was given up at quit).
    void clipboardBackupRead();
    // The insertion that held the clipboard gave it back: the next may take its turn.
    void clipboardTurnFreed();

private:
    struct FetchOutcome
    {
        bool fetched = false;
        // What is left of the restore delay then.
        std::chrono::milliseconds rest {0};
    };
    // Waits for the fetch of our latest write, at most the restore bound.
    QCoro::Task<FetchOutcome> waitForFetchThenRest();
    // What is left of the restore delay `waited` after the chord.
    static std::chrono::milliseconds restoreDelayLeft(const Timings &timings, std::chrono::milliseconds waited,
                                                      bool fetched);
    // Where the route can lose the chord just posted: sends it again while nothing fetches the
    // text. The last chord's outcome.
    QCoro::Task<KeySender::ChordOutcome> repeatUnfetchedChord(std::optional<RunningApplication> target,
                                                              PasteChord chord);
    // Takes our text off after a repeated chord brought it in (an empty write of ours).
    void withdrawOwnText();
    // The same after the restore delay, unless the clipboard changed meanwhile: the compositor
    // hands what it fetched on to a native window in its own time, and a new owner before it is
    // done cancels that hand-off.
    void withdrawOwnTextSoon();
    // How long a chord sent again may still arrive.
    std::chrono::milliseconds repeatedChordGrace() const;
    QCoro::Task<> waitOutRepeatedChord();
    QCoro::Task<ClipboardBackup> readBackup();
    // One read of every type on offer, within what `left` says is left of the bound.
    QCoro::Task<ClipboardBackup> readBackupOnce(std::function<std::chrono::milliseconds()> left);
    // Puts our text on the clipboard; false when it didn't take the clipboard (its owner kept or
    // took it back): then nothing of ours is there to paste or restore.
    bool writeOwnText(const QString &text, PasteChord chord, const std::optional<RunningApplication> &target);
    // The clipboard's owner took it back from our write: remembered as a guard.
    void noteGuard();
    // Nothing more of this turn goes through the clipboard, and nothing is restored.
    void giveUpClipboard(ClipboardBackup::Shortfall why);
    // Waits `settle` after our write; our first write over another program's clipboard at least
    // the guard watch, ending early if it is taken back. False when our claim didn't hold.
    QCoro::Task<bool> watchForGuard(std::chrono::milliseconds settle);
    // After a repeated chord's grace: our text on the clipboard, then the chord once `settle` has
    // passed; `failed` with m_clipboardLost set when the clipboard stayed its owner's.
    QCoro::Task<KeySender::ChordOutcome> writeAndChord(QString text, PasteChord chord,
                                                       std::optional<RunningApplication> target,
                                                       std::chrono::milliseconds settle);
    // The one decision of an insertion's route, from its record: paste where the chord pastes our
    // clipboard and the clipboard may be taken; else type where every character can be typed;
    // else nothing goes in, and problem() says why.
    enum class Route { paste, type, none };
    Route routeFor(const std::optional<RunningApplication> &target, const QString &text, const ClipboardBackup &backup);
    // Inserts along the route decided; the clipboard is not touched on the typed route.
    QCoro::Task<bool> insertAlong(Route route, QString text, std::optional<RunningApplication> target);
    // Fetches by the target's reader, the compositor's own copy included.
    int readerFetches();
    // Waits until count() exceeds `above`, at most `bound`; whether it did.
    QCoro::Task<bool> waitForFetches(std::function<int()> count, int above, std::chrono::milliseconds bound);
    void release(const std::shared_ptr<ClipboardBackupToken::Hold> &hold);
    void releaseOne();
    void releaseAbandoned(quint64 generation);
    void keepOwnTextForTheUser();
    QCoro::Task<bool> typeText(QString text, std::optional<RunningApplication> target);
    bool pastesOurClipboard(const std::optional<RunningApplication> &target);
    // The pasteboard is gone (it may go first at quit): nothing may touch it any more.
    bool pasteboardGone() const { return m_pasteboardAlive.isNull(); }
    bool targetIsActive(const std::optional<RunningApplication> &target);

    Pasteboard &m_pasteboard;
    QPointer<Pasteboard> m_pasteboardAlive;
    KeySender &m_keys;
    Permissions &m_permissions;
    Workspace &m_workspace;
    Timings m_timings;

    int m_holds = 0;
    // Counts the restores at quit: holds handed out before one count for nothing after it.
    quint64 m_generation = 0;
    // The backup of the insertions under way: shared by all until the last is restored.
    ClipboardBackup m_backup;
    // Why the latest insertion didn't go in; empty when it did.
    QString m_problem;
    // The backup is being read: new holders wait for it.
    bool m_readingBackup = false;
    // What we last put on the clipboard while the backup is held.
    std::optional<Pasteboard::Item> m_lastWrite;
    // Fetches of our latest write by its target before its latest chord (none yet: absent); -1
    // once it is known to be in.
    std::optional<int> m_fetchesAtChord;
    // Who fetches for the target of our latest write (absent: every reader counts), and whether
    // the first of its fetches is the compositor's own copy of the write.
    std::optional<Pasteboard::Reader> m_targetReader;
    bool m_firstFetchIsCopy = false;
    // Set when our latest write turned out not to hold the clipboard (at the write or the chord).
    bool m_clipboardLost = false;
    // Set once the clipboard held is no longer ours to use (the user copied, or its owner took it
    // back): every later burst of the turn is typed, and nothing is restored.
    bool m_clipboardGivenUp = false;
    ClipboardBackup::Shortfall m_givenUpBecause = ClipboardBackup::Shortfall::notTaken;
    // Our latest write's claim; absent before our first write of the turn.
    std::optional<Pasteboard::Claim> m_ownClaim;
    // Ours of the primary selection, where the chord pastes it.
    std::optional<Pasteboard::Claim> m_ownPrimaryClaim;
    // Whether the turn's first write over another program's clipboard was watched.
    bool m_ownClaimWatched = false;
    // Owners seen taking the clipboard back from our write: while one holds it, text is typed.
    QList<quint64> m_guards;
    // The primary selection as the turn found it, once read for a Shift+Insert.
    std::optional<Pasteboard::DataRead> m_primaryBackup;
    // Whether the latest pasteText() went in by typing.
    bool m_lastBurstTyped = false;
    // Since the last chord sent again; invalid when none was.
    QElapsedTimer m_sinceRepeatedChord;
};

} // namespace quill
