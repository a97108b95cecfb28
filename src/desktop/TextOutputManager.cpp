#include "desktop/TextOutputManager.h"

#include "desktop/PreciseSleep.h"
#include "desktop/TerminalPaste.h"
#include "platform/SignalOrTimeout.h"
#include "settings/DebugLog.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace quill {

struct TextOutputManager::ClipboardBackupToken::Hold
{
    QPointer<TextOutputManager> manager;
    bool hasBackup = false;
    bool released = false;
    quint64 turn = 0;

    ~Hold()
    {
        // Dropped by a holder that went away: hand it back after the usual delay.
        if (!released && manager)
            manager->releaseAbandoned(turn);
    }
};

namespace {
// A task nobody awaits: it reports what it throws instead of losing it.
QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("⚠️ The clipboard's hand-off failed:"), QString::fromUtf8(error.what()));
    } catch (...) {
        debugLog(QStringLiteral("⚠️ The clipboard's hand-off failed"));
    }
}

const QString plainText = QStringLiteral("text/plain");
} // namespace

const QString &TextOutputManager::transientMarkType()
{
    static const QString type = QStringLiteral("x-kde-passwordManagerHint");
    return type;
}

const ClipboardBackup &TextOutputManager::heldBackup() const
{
    static const ClipboardBackup none;
    return m_turn ? m_turn->backup : none;
}

bool TextOutputManager::ClipboardBackupToken::hasBackup() const { return m_hold && m_hold->hasBackup; }

const QStringList &TextOutputManager::clipboardBackupTypes()
{
    static const QStringList types {QStringLiteral("text/plain"),  QStringLiteral("text/plain;charset=utf-8"),
                                    QStringLiteral("UTF8_STRING"), QStringLiteral("text/html"),
                                    QStringLiteral("text/rtf"),    QStringLiteral("text/uri-list")};
    return types;
}

TextOutputManager::TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions,
                                     Workspace &workspace, Timings timings, QObject *parent)
    : QObject(parent)
    , m_pasteboard(pasteboard)
    , m_pasteboardAlive(&pasteboard)
    , m_keys(keys)
    , m_permissions(permissions)
    , m_workspace(workspace)
    , m_timings(timings)
{
}

TextOutputManager::TextOutputManager(Pasteboard &pasteboard, KeySender &keys, Permissions &permissions,
                                     Workspace &workspace, QObject *parent)
    : TextOutputManager(pasteboard, keys, permissions, workspace, Timings {}, parent)
{
}

TextOutputManager::~TextOutputManager()
{
    // The turn under way gives back what it still holds.
    if (m_turn && !pasteboardGone())
        m_turn->end();
}

namespace {
// How often an offered type that came back empty is asked for again.
constexpr int emptyRereads = 2;
} // namespace

QCoro::Task<ClipboardBackup> TextOutputManager::readBackup(Pasteboard::Selection selection)
{
    using std::chrono::milliseconds;
    QPointer<TextOutputManager> self(this);
    // One bound for the whole read, targets included: a slow owner gets all of it, a hung one
    // no more.
    const milliseconds bound = m_timings.backupBound;
    QElapsedTimer spent;
    spent.start();
    const auto left = [&spent, bound] { return std::max(bound - milliseconds(spent.elapsed()), milliseconds(0)); };
    for (;;) {
        const Pasteboard::Claim before = m_pasteboard.claim(selection);
        ClipboardBackup backup = co_await readBackupOnce(selection, left);
        if (!self || pasteboardGone())
            co_return ClipboardBackup::incompleteBecause(ClipboardBackup::Shortfall::gone);
        // Read from one owner's claim, start to end: a copy the user made meanwhile is what the
        // clipboard holds now, and is read anew.
        const Pasteboard::Claim after = m_pasteboard.claim(selection);
        backup.claim = after;
        if (after == before || backup.state == ClipboardBackup::State::incomplete)
            co_return backup;
        debugLog(QStringLiteral("📋 The selection changed owner during the backup: reading it again"));
        if (left() <= milliseconds(0))
            co_return ClipboardBackup::incompleteBecause(ClipboardBackup::Shortfall::noAnswer, backup.owner);
    }
}

QCoro::Task<ClipboardBackup> TextOutputManager::readBackupOnce(Pasteboard::Selection selection,
                                                               std::function<std::chrono::milliseconds()> left)
{
    using std::chrono::milliseconds;
    using End = Pasteboard::ReadEnd;
    using Shortfall = ClipboardBackup::Shortfall;
    QPointer<TextOutputManager> self(this);
    QPointer<Pasteboard> pasteboard(&m_pasteboard);
    const Pasteboard::TypesRead offer = co_await m_pasteboard.readTypes(left(), selection);
    if (!self || !pasteboard || offer.end == End::stopped)
        co_return ClipboardBackup::incompleteBecause(Shortfall::gone);
    if (offer.end == End::noOwner)
        co_return ClipboardBackup {};
    if (offer.end != End::answered)
        co_return ClipboardBackup::incompleteBecause(Shortfall::noAnswer, offer.owner, QStringLiteral("TARGETS"));
    QStringList offered = offer.types;
    // Qt's stand-in for any image on offer, not a type of the owner's: the image types themselves
    // are kept instead.
    offered.removeAll(QStringLiteral("application/x-qt-image"));
    // Text first: should the owner be slow, the backup's time goes to what matters most.
    std::stable_partition(offered.begin(), offered.end(),
                          [](const QString &type) { return clipboardBackupTypes().contains(type); });
    Pasteboard::Item item;
    qsizetype bytes = 0;
    for (const QString &type : offered) {
        const bool text = clipboardBackupTypes().contains(type);
        Pasteboard::DataRead read;
        for (int asked = 0;; ++asked) {
            if (left() <= milliseconds(0)) {
                read = {{}, End::noAnswer};
                break;
            }
            read = co_await pasteboard->readData(type, left(), maximumBackupBytes - bytes, selection);
            if (!self || !pasteboard)
                co_return ClipboardBackup::incompleteBecause(Shortfall::gone);
            // A type the owner lists (a text, an image) can come back empty when a busy bridge
            // between the clipboards (XWayland's) gives up on its owner: asked again while the
            // bound allows, as losing what the user copied would be worse than the wait.
            if (read.end != End::answered || !read.data.isEmpty() || asked >= emptyRereads)
                break;
            debugLog(QStringLiteral("📋 The clipboard's owner sent no ") + type + QStringLiteral(": asking again"));
        }
        switch (read.end) {
        case End::answered:
            break;
        case End::refused:
            // Listed but refused: nobody can paste it, so it is no part of what the user copied.
            continue;
        case End::noOwner:
            // The owner went away meanwhile, and its clipboard with it: what was read is all there is.
            debugLog(QStringLiteral("📋 The clipboard's owner went away during the backup"));
            co_return item.isEmpty() ? ClipboardBackup {}
                                     : ClipboardBackup {ClipboardBackup::State::complete, {item}, {}, {}, {}, {}};
        case End::stopped:
            co_return ClipboardBackup::incompleteBecause(Shortfall::gone, offer.owner, type);
        case End::tooLarge:
            co_return ClipboardBackup::incompleteBecause(Shortfall::tooLarge, offer.owner, type);
        case End::noAnswer:
            co_return ClipboardBackup::incompleteBecause(Shortfall::noAnswer, offer.owner, type);
        }
        if (read.data.isEmpty()) {
            // The text or image the user copied exists, but its owner (or a bridge) didn't hand
            // it over: taken now, the clipboard would come back without it.
            if (text || type.startsWith(QLatin1String("image/")))
                co_return ClipboardBackup::incompleteBecause(Shortfall::textNeverSent, offer.owner, type);
            continue;
        }
        bytes += read.data.size();
        if (bytes > maximumBackupBytes)
            co_return ClipboardBackup::incompleteBecause(Shortfall::tooLarge, offer.owner, type);
        item.insert(type, read.data);
    }
    if (item.isEmpty())
        co_return ClipboardBackup {};
    co_return ClipboardBackup {ClipboardBackup::State::complete, {item}, {}, offer.owner, {}, {}};
}

QCoro::Task<TextOutputManager::ClipboardBackupToken> TextOutputManager::takeTurn(StillWanted stillWanted)
{
    QPointer<TextOutputManager> self(this);
    const quint64 generation = m_generation;
    const quint64 ticket = ++m_lastTicket;
    m_waiting.push_back(ticket);
    // First come, first served, however long the turns before take: a stream holds its turn for
    // its whole length. A wait that outlasts the backup's bound looks again, in its place.
    while (generation == m_generation && (m_turn || m_waiting.front() != ticket)) {
        SignalOrTimeout freedOrLate(this, &TextOutputManager::clipboardTurnFreed, m_timings.backupBound);
        co_await freedOrLate;
        if (!self)
            co_return ClipboardBackupToken {};
    }
    if (generation != m_generation)
        co_return ClipboardBackupToken {};
    m_waiting.pop_front();
    if (stillWanted && !stillWanted()) {
        debugLog(QStringLiteral("📋 An insertion cancelled while it waited for its turn: nothing goes in"));
        // The next in line may go.
        emit clipboardTurnFreed();
        co_return ClipboardBackupToken {};
    }
    m_turn = std::make_unique<ClipboardHandOff>(m_pasteboard);
    ClipboardBackupToken token;
    token.m_hold = std::make_shared<ClipboardBackupToken::Hold>();
    token.m_hold->manager = this;
    token.m_hold->turn = ++m_turnNumber;
    co_return token;
}

QCoro::Task<TextOutputManager::ClipboardBackupToken> TextOutputManager::backupClipboard()
{
    QPointer<TextOutputManager> self(this);
    ClipboardBackupToken token = co_await takeTurn({});
    if (!self || !token.isValid())
        co_return ClipboardBackupToken {};
    const quint64 turn = token.m_hold->turn;
    ClipboardBackup read = co_await readBackup(Pasteboard::Selection::clipboard);
    if (!self)
        co_return ClipboardBackupToken {};
    debugLog(QStringLiteral("📋 Clipboard backup: ") + read.describe());
    // Ended at quit meanwhile: this read is nobody's any more.
    if (turn != m_turnNumber || !m_turn) {
        token.m_hold->released = true;
        co_return ClipboardBackupToken {};
    }
    // A guard is remembered only while it keeps the claim it took back from us.
    if (!m_guardClaims.contains(read.claim))
        m_guardClaims.clear();
    m_turn->backup = std::move(read);
    token.m_hold->hasBackup = m_turn->backup.hasContents();
    co_return token;
}

void TextOutputManager::release(const std::shared_ptr<ClipboardBackupToken::Hold> &hold)
{
    if (!hold || hold->released)
        return;
    hold->released = true;
    // A hold from before an end at quit was handed back then.
    if (hold->turn == m_turnNumber && m_turn)
        runDetached(endTurn(hold->turn));
}

QCoro::Task<> TextOutputManager::endTurn(quint64 turn)
{
    if (m_turnEnding)
        co_return;
    m_turnEnding = true;
    QPointer<TextOutputManager> self(this);
    bool overManager = false;
    // Our text was taken over by another program: a clipboard manager keeps serving it, and the
    // user's copy goes back over it; a program serving anything else keeps the clipboard.
    if (!pasteboardGone() && m_turn->latest() && !m_turn->stillOurs()
        && m_turn->givenUpBecause() != ClipboardBackup::Shortfall::userCopied) {
        const Pasteboard::Claim now = m_pasteboard.claim();
        if (!now.ours && now.owner != 0)
            overManager = co_await managerServesOurText();
        if (!self)
            co_return;
    }
    m_turnEnding = false;
    // Ended at quit meanwhile.
    if (turn != m_turnNumber || !m_turn)
        co_return;
    if (!pasteboardGone())
        m_turn->end(overManager);
    m_turn.reset();
    emit clipboardTurnFreed();
}

void TextOutputManager::releaseAbandoned(quint64 turn)
{
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this, turn] {
        if (turn == m_turnNumber && m_turn)
            runDetached(endTurn(turn));
    });
}

void TextOutputManager::restorePendingNow()
{
    ++m_generation;
    if (m_turn) {
        // No look at a new owner now: what is ours still goes back at once.
        if (!pasteboardGone())
            m_turn->end();
        m_turn.reset();
        ++m_turnNumber;
        m_turnEnding = false;
    }
    // Nobody waits for a turn any more.
    m_waiting.clear();
    emit clipboardTurnFreed();
    emit pendingRestoresDue();
}

QCoro::Task<bool> TextOutputManager::waitForFetch(std::chrono::milliseconds bound)
{
    if (!handOff().latest())
        co_return true;
    if (handOff().managerClaim) {
        // A clipboard manager serves our text: the target fetches from it, unseen by us. It gets
        // the whole bound before anything replaces the text.
        QPointer<TextOutputManager> self(this);
        co_await preciseSleep(bound, this, &TextOutputManager::pendingRestoresDue);
        co_return bool(self);
    }
    const bool fetched
        = co_await waitForFetches([this] { return targetFetches(); }, handOff().fetchesAtChord.value_or(0), bound);
    co_return fetched;
}

QCoro::Task<bool> TextOutputManager::waitForFetches(std::function<int()> count, int above,
                                                    std::chrono::milliseconds bound)
{
    using std::chrono::milliseconds;
    QElapsedTimer waited;
    waited.start();
    QPointer<Pasteboard> pasteboard(&m_pasteboard);
    QPointer<TextOutputManager> self(this);
    // The count decides: a signal may still be on its way from a fetch of an earlier write.
    while (pasteboard && self && count() <= above) {
        const milliseconds left = bound - milliseconds(waited.elapsed());
        if (left <= milliseconds(0))
            co_return false;
        SignalOrTimeout fetchedOrLate(pasteboard.data(), &Pasteboard::ownWriteFetched, left);
        co_await fetchedOrLate;
    }
    co_return pasteboard &&self;
}

ClipboardHandOff &TextOutputManager::handOff()
{
    if (m_turn)
        return *m_turn;
    // A burst outside any turn: nothing was backed up, so nothing is given back either.
    if (!m_loose) {
        m_loose = std::make_unique<ClipboardHandOff>(m_pasteboard);
        m_loose->end();
    }
    return *m_loose;
}

int TextOutputManager::readerFetches()
{
    if (pasteboardGone())
        return 0;
    const QList<quint64> readers = m_pasteboard.ownWriteReaders();
    const std::optional<Pasteboard::Reader> target = handOff().targetReader;
    if (!target)
        return int(readers.size());
    // Any connection of the target's program counts (some read the clipboard on one of their
    // own); a clipboard manager's or another program's never does.
    const QList<qint64> processes = m_pasteboard.ownWriteReaderProcesses();
    int fetches = 0;
    for (qsizetype i = 0; i < readers.size(); ++i) {
        const qint64 process = processes.value(i, 0);
        fetches
            += readers.at(i) == target->client || (process > 0 && target->process > 0 && process == target->process);
    }
    return fetches;
}

int TextOutputManager::targetFetches()
{
    const int fetches = readerFetches();
    return handOff().firstFetchIsCopy ? std::max(fetches - 1, 0) : fetches;
}

std::chrono::milliseconds TextOutputManager::restoreDelayLeft(const Timings &timings, std::chrono::milliseconds waited,
                                                              bool fetched)
{
    // The delay counts from the fetch, up to the bound; never less than the delay in all.
    std::chrono::milliseconds rest = timings.beforeRestore - waited;
    if (fetched)
        rest = std::max(rest, std::min(timings.beforeRestore, timings.restoreBound - waited));
    return std::max(rest, std::chrono::milliseconds(0));
}

QCoro::Task<TextOutputManager::FetchOutcome> TextOutputManager::waitForFetchThenRest()
{
    using std::chrono::milliseconds;
    QElapsedTimer waited;
    waited.start();
    const Timings timings = m_timings;
    // Given up before its chord: nothing of ours is to be fetched.
    if (handOff().isGivenUp())
        co_return FetchOutcome {false, milliseconds(0)};
    QPointer<TextOutputManager> self(this);
    const bool fetched = co_await waitForFetch(timings.restoreBound);
    if (!self)
        co_return FetchOutcome {fetched, milliseconds(0)};
    const milliseconds rest = restoreDelayLeft(timings, milliseconds(waited.elapsed()), fetched);
    co_return FetchOutcome {fetched, std::max(rest, repeatedChordGrace())};
}

QCoro::Task<bool> TextOutputManager::restoreClipboardAfterDelay(ClipboardBackupToken token)
{
    QPointer<TextOutputManager> self(this);
    const FetchOutcome outcome = co_await waitForFetchThenRest();
    if (!self)
        co_return outcome.fetched;
    if (outcome.rest > std::chrono::milliseconds(0))
        co_await preciseSleep(outcome.rest, this, &TextOutputManager::pendingRestoresDue);
    if (self)
        release(token.m_hold);
    co_return outcome.fetched;
}

QCoro::Task<bool> TextOutputManager::restoreClipboardWhenFetched(ClipboardBackupToken token)
{
    QPointer<TextOutputManager> self(this);
    const FetchOutcome outcome = co_await waitForFetchThenRest();
    if (self)
        QTimer::singleShot(outcome.rest, Qt::PreciseTimer, this,
                           [this, hold = std::move(token.m_hold)] { release(hold); });
    co_return outcome.fetched;
}

bool TextOutputManager::writeOwnText(const QString &text, PasteChord chord,
                                     const std::optional<RunningApplication> &target)
{
    ClipboardHandOff &turn = handOff();
    if (pasteboardGone() || turn.isGivenUp())
        return false;
    // Whose clipboard this is now: the backup's owner's (our first write), or our own latest
    // write's (or the clipboard manager's serving it). Anyone else's is a copy the user made
    // since: never written over.
    if (m_turn) {
        const bool expected = turn.latest() ? turn.stillOurs() : m_pasteboard.claim() == turn.backup.claim;
        if (!expected) {
            debugLog(QStringLiteral("📋 The clipboard changed hands since we last looked: leaving it to its owner"));
            giveUpClipboard(ClipboardBackup::Shortfall::userCopied);
            return false;
        }
    }
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    turn.targetReader = application ? m_pasteboard.readerOf(*application) : std::nullopt;
    // The compositor that keeps a copy of every write (mutter, on the route that can lose a
    // chord) reads each new write once for it, before any paste of a window of its own: the
    // first fetch through it is that copy, however late it comes.
    turn.firstFetchIsCopy = turn.targetReader && turn.targetReader->isCompositor && m_keys.canLoseChords(application);
    // Marked transient: clipboard managers that honour the mark keep it out of their history.
    const Pasteboard::Item item {{plainText, text.toUtf8()}, {transientMarkType(), QByteArray("secret")}};
    turn.write(item, Pasteboard::Selection::clipboard);
    turn.fetchesAtChord.reset();
    // The owner's program may take the clipboard back before our claim reaches the server (its
    // copy bears a later time than ours): then the chord would paste the user's own clipboard.
    if (!turn.latest()->claim.ours || !m_pasteboard.ownsWith(item)) {
        debugLog(QStringLiteral("⚠️ Our text didn't take the clipboard: its owner kept it"));
        noteGuard();
        giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
        return false;
    }
    // A terminal's Shift+Insert (and ours where no key gives "v") pastes the primary selection.
    if (chord != PasteChord::controlV) {
        turn.write(item, Pasteboard::Selection::primary);
        if (!m_pasteboard.ownsWith(item, Pasteboard::Selection::primary)) {
            debugLog(QStringLiteral("⚠️ Our text didn't take the primary selection: its owner kept it"));
            giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
            return false;
        }
    }
    return true;
}

QCoro::Task<bool> TextOutputManager::managerServesOurText()
{
    if (pasteboardGone() || !handOff().latest())
        co_return false;
    QPointer<TextOutputManager> self(this);
    const quint64 turn = m_turnNumber;
    const QByteArray ours = handOff().latest()->item.value(plainText);
    const Pasteboard::Claim before = m_pasteboard.claim();
    // Off the main thread: the new owner may be slow, or hung.
    const Pasteboard::DataRead served = co_await m_pasteboard.readData(plainText, m_timings.ownerLook, ours.size() + 1);
    if (!self || pasteboardGone() || turn != m_turnNumber)
        co_return false;
    const Pasteboard::Claim after = m_pasteboard.claim();
    if (served.end != Pasteboard::ReadEnd::answered || served.data != ours || after != before)
        co_return false;
    debugLog(QStringLiteral("📋 A clipboard manager took our text over: it serves what we wrote"));
    handOff().managerClaim = after;
    co_return true;
}

void TextOutputManager::noteGuard()
{
    if (pasteboardGone() || !m_turn)
        return;
    // Only the owner that lost the clipboard to us, claiming it again: another program's new
    // claim is a copy the user made. Typed for while it keeps this claim.
    const Pasteboard::Claim now = m_pasteboard.claim();
    if (!now.ours && now.owner != 0 && now.owner == m_turn->backup.claim.owner && !m_guardClaims.contains(now)) {
        m_guardClaims.append(now);
        debugLog(QStringLiteral("📋 The clipboard's owner took it back from our text: typing while it holds that "
                                "copy"));
    }
}

void TextOutputManager::giveUpClipboard(ClipboardBackup::Shortfall why)
{
    ClipboardHandOff &turn = handOff();
    turn.giveUp(why);
    turn.lostAtLatestWrite = true;
}

QCoro::Task<bool> TextOutputManager::watchForGuard(std::chrono::milliseconds settle)
{
    QPointer<TextOutputManager> self(this);
    const quint64 turnNumber = m_turnNumber;
    // Only our first write over another program's selection can be taken back: that program lost
    // it then. Later writes replace our own.
    const ClipboardHandOff &turn = handOff();
    const bool overAnotherPrimary = turn.latest(Pasteboard::Selection::primary) && turn.primaryBackup
        && !turn.primaryBackup->claim.ours && turn.primaryBackup->claim.owner != 0;
    const bool overAnother
        = ((!turn.backup.claim.ours && turn.backup.claim.owner != 0) || overAnotherPrimary) && !turn.watched;
    const std::chrono::milliseconds watch = overAnother ? std::max(settle, m_timings.guardWatch) : settle;
    QElapsedTimer watched;
    watched.start();
    const auto takenBack = [this] {
        const ClipboardHandOff &now = handOff();
        return !now.stillOurs()
            || (now.latest(Pasteboard::Selection::primary) && !now.stillOurs(Pasteboard::Selection::primary));
    };
    while (std::chrono::milliseconds(watched.elapsed()) < watch) {
        co_await preciseSleep(std::min(watch - std::chrono::milliseconds(watched.elapsed()),
                                       std::chrono::milliseconds(overAnother ? 10 : 1000)));
        if (!self || pasteboardGone() || turnNumber != m_turnNumber)
            co_return false;
        if (overAnother && takenBack())
            break;
    }
    handOff().watched = handOff().watched || overAnother;
    if (!takenBack())
        co_return true;
    // A clipboard manager that took our text over serves it as it is: the chord pastes it.
    if (handOff().stillOurs(Pasteboard::Selection::primary) || !handOff().latest(Pasteboard::Selection::primary)) {
        const bool managed = co_await managerServesOurText();
        if (!self || turnNumber != m_turnNumber)
            co_return false;
        if (managed)
            co_return true;
    }
    debugLog(QStringLiteral("⚠️ The clipboard was taken back from our text before the chord"));
    noteGuard();
    giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
    co_return false;
}

PasteChord TextOutputManager::pasteChordFor(const std::optional<RunningApplication> &target)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (!application)
        return PasteChord::controlV;
    return pasteChordForWindowClass(m_workspace.windowClass(*application));
}

bool TextOutputManager::targetIsActive(const std::optional<RunningApplication> &target)
{
    if (!target || m_workspace.isActive(*target))
        return true;
    debugLog(QStringLiteral("⚠️ Not pasting: the target application is not active"));
    return false;
}

bool TextOutputManager::postPasteKeyStroke(PasteChord chord) { return m_keys.sendPaste(chord); }

bool TextOutputManager::ourTextIsOnOffer(PasteChord chord)
{
    const ClipboardHandOff &turn = handOff();
    if (pasteboardGone() || !turn.latest())
        return false;
    // Ours, with our text, on our latest claim; or a clipboard manager's serving our text.
    const bool clipboard
        = turn.managerClaim ? turn.stillOurs() : turn.stillOurs() && m_pasteboard.ownsWith(turn.latest()->item);
    if (!clipboard || chord == PasteChord::controlV)
        return clipboard;
    const std::optional<ClipboardHandOff::OwnWrite> &primary = turn.latest(Pasteboard::Selection::primary);
    return primary && turn.stillOurs(Pasteboard::Selection::primary)
        && m_pasteboard.ownsWith(primary->item, Pasteboard::Selection::primary);
}

QCoro::Task<KeySender::ChordOutcome> TextOutputManager::postPasteChord(std::optional<RunningApplication> target,
                                                                       PasteChord chord)
{
    if (!targetIsActive(target))
        co_return KeySender::ChordOutcome::failed;
    QPointer<TextOutputManager> self(this);
    const quint64 turnNumber = m_turnNumber;
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    // Only a fetch after the chord answers it: a clipboard manager fetches each new write as soon
    // as it is made. Where the proof matters (a route that can lose the chord: GNOME's, whose
    // mutter keeps a copy of every write), that first fetch is waited for before the first chord,
    // so that a late one isn't taken for the target's.
    if (!handOff().fetchesAtChord && readerFetches() == 0 && m_keys.canLoseChords(application)) {
        co_await waitForFetches([this] { return readerFetches(); }, 0, m_timings.compositorCopyBound);
        if (!self || turnNumber != m_turnNumber)
            co_return KeySender::ChordOutcome::failed;
    }
    // The chord pastes whatever the selection's owner serves: only ours, with our text (on the
    // primary selection too, for a terminal's Shift+Insert), or a clipboard manager's copy of it.
    if (!ourTextIsOnOffer(chord) && !pasteboardGone() && handOff().latest() && !handOff().managerClaim
        && (chord == PasteChord::controlV || handOff().stillOurs(Pasteboard::Selection::primary))) {
        co_await managerServesOurText();
        if (!self || turnNumber != m_turnNumber)
            co_return KeySender::ChordOutcome::failed;
    }
    if (!ourTextIsOnOffer(chord)) {
        debugLog(QStringLiteral("⚠️ Not pasting: the clipboard no longer holds our text"));
        if (!pasteboardGone())
            noteGuard();
        giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
        co_return KeySender::ChordOutcome::failed;
    }
    handOff().fetchesAtChord = targetFetches();
    const KeySender::ChordOutcome outcome = co_await m_keys.pasteInto(application, chord);
    co_return outcome;
}

QCoro::Task<KeySender::ChordOutcome> TextOutputManager::repeatUnfetchedChord(std::optional<RunningApplication> target,
                                                                             PasteChord chord)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (!m_keys.canLoseChords(application))
        co_return KeySender::ChordOutcome::posted;
    QPointer<TextOutputManager> self(this);
    const Timings timings = m_timings;
    for (int sent = 1;; ++sent) {
        const bool fetched = co_await waitForFetch(timings.chordRepeatAfter);
        if (!self)
            co_return KeySender::ChordOutcome::failed;
        if (fetched) {
            if (sent > 1)
                withdrawOwnTextSoon();
            co_return KeySender::ChordOutcome::posted;
        }
        // The caller's own wait for the fetch decides from here.
        if (sent > timings.chordRepeats)
            co_return KeySender::ChordOutcome::posted;
        debugLog(QStringLiteral("⚠️ Nothing fetched the text after the paste chord: sending it again"));
        handOff().sinceRepeatedChord.start();
        const KeySender::ChordOutcome outcome = co_await postPasteChord(target, chord);
        if (!self)
            co_return KeySender::ChordOutcome::failed;
        if (outcome != KeySender::ChordOutcome::posted)
            co_return outcome;
    }
}

void TextOutputManager::withdrawOwnTextSoon()
{
    // Known to be in from now on.
    handOff().fetchesAtChord = -1;
    const qint64 change = m_pasteboard.changeCount();
    const quint64 turn = m_turnNumber;
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this, change, turn] {
        if (turn == m_turnNumber && handOff().latest() && !pasteboardGone() && m_pasteboard.changeCount() == change)
            withdrawOwnText();
    });
}

void TextOutputManager::withdrawOwnText()
{
    if (pasteboardGone())
        return;
    // A chord that still arrives must paste nothing. A new write, not a new answer to readers: a
    // compositor may keep what it fetched of the old one and paste that again without asking.
    // Our latest write from now on, with its own claim.
    handOff().write({{plainText, QByteArray("")}, {transientMarkType(), QByteArray("secret")}},
                    Pasteboard::Selection::clipboard);
    handOff().fetchesAtChord = -1;
}

std::chrono::milliseconds TextOutputManager::repeatedChordGrace()
{
    const QElapsedTimer &since = handOff().sinceRepeatedChord;
    if (!since.isValid())
        return std::chrono::milliseconds(0);
    return std::max(m_timings.restoreBound - std::chrono::milliseconds(since.elapsed()), std::chrono::milliseconds(0));
}

QCoro::Task<> TextOutputManager::waitOutRepeatedChord()
{
    const std::chrono::milliseconds grace = repeatedChordGrace();
    if (grace > std::chrono::milliseconds(0)) {
        debugLog(QStringLiteral("📋 Waiting out a repeated paste chord before the next write"));
        co_await preciseSleep(grace, this, &TextOutputManager::pendingRestoresDue);
    }
}

void TextOutputManager::keepOwnTextForTheUser()
{
    // The desktop refused the keys: our text stays on the clipboard, to be pasted by hand, and
    // the end of this turn doesn't take it away.
    handOff().leaveToUser();
    debugLog(QStringLiteral("⚠️ Couldn't insert: keyboard access was refused; the text stays on the clipboard"));
}

bool TextOutputManager::pastesOurClipboard(const std::optional<RunningApplication> &target)
{
    return m_keys.pastesOurClipboard(target ? target : m_workspace.frontmostApplication());
}

namespace {
QString typingStoppedReason(const QString &text, const KeySender::Typing &typing)
{
    // What went in and what didn't, as the user would look for it.
    const auto quoted = [](QString words) {
        words = words.simplified();
        constexpr qsizetype shown = 30;
        if (words.size() > shown)
            words = words.left(words.at(shown - 1).isHighSurrogate() ? shown - 1 : shown) + QStringLiteral("…");
        return QStringLiteral("“") + words + QStringLiteral("”");
    };
    const QString why = typing.stop == KeySender::Typing::Stop::targetLeft
        ? QStringLiteral("Typing stopped when another window took the keyboard")
        : typing.stop == KeySender::Typing::Stop::userKey ? QStringLiteral("Typing stopped when you pressed a key")
                                                          : QStringLiteral("Typing stopped");
    if (typing.typed <= 0)
        return why + QStringLiteral(": nothing went in.");
    return why + QStringLiteral(": ") + quoted(text.left(typing.typed)) + QStringLiteral(" went in, ")
        + quoted(text.mid(typing.typed)) + QStringLiteral(" didn't.");
}
} // namespace

QCoro::Task<bool> TextOutputManager::typeText(QString text, std::optional<RunningApplication> target)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (!m_keys.canType(application, text) || !targetIsActive(target))
        co_return false;
    const KeySender::Typing typing = co_await m_keys.typeTextInto(application, text);
    if (typing.outcome == KeySender::ChordOutcome::refused)
        debugLog(QStringLiteral("⚠️ Couldn't insert: keyboard access was refused"));
    if (typing.stop != KeySender::Typing::Stop::none
        || (typing.outcome != KeySender::ChordOutcome::posted && typing.typed > 0)) {
        m_problem = typingStoppedReason(text, typing);
        debugLog(QStringLiteral("⚠️ Typing stopped after"), int(typing.typed), QStringLiteral("of"),
                 int(text.size()), QStringLiteral("characters"));
    }
    co_return typing.outcome == KeySender::ChordOutcome::posted;
}

TextOutputManager::Route TextOutputManager::routeFor(const std::optional<RunningApplication> &target,
                                                     const QString &text, const ClipboardBackup &backup)
{
    const bool pastes = pastesOurClipboard(target);
    if (pastes && backup.canTake() && m_guardClaims.contains(backup.claim)) {
        // Its owner took the clipboard back from our last write and still holds that copy: the
        // target could fetch from it.
        const ClipboardBackup guarded
            = ClipboardBackup::incompleteBecause(ClipboardBackup::Shortfall::notTaken, backup.owner);
        return routeFor(target, text, guarded);
    }
    if (pastes && backup.canTake())
        return Route::paste;
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (m_keys.canType(application, text)) {
        debugLog(pastes ? QStringLiteral("📋 The clipboard can't be taken (") + backup.describe()
                         + QStringLiteral("): typing the text instead")
                        : QStringLiteral("📋 The window in front doesn't get our clipboard: typing the text"));
        return Route::type;
    }
    if (!pastes) {
        debugLog(QStringLiteral("⚠️ Couldn't insert: the window in front doesn't get our clipboard, and the text "
                                "has characters no key types"));
    } else {
        debugLog(QStringLiteral("⚠️ Couldn't insert: the clipboard can't be taken (") + backup.describe()
                 + QStringLiteral("), and the text can't be typed"));
        m_problem = backup.reason();
    }
    return Route::none;
}

QCoro::Task<bool> TextOutputManager::insertAlong(Route route, QString text, std::optional<RunningApplication> target)
{
    if (route != Route::type)
        co_return false;
    const bool typed = co_await typeText(std::move(text), std::move(target));
    co_return typed;
}

QCoro::Task<bool> TextOutputManager::insertText(QString text, std::optional<RunningApplication> target,
                                                StillWanted stillWanted)
{
    m_problem.clear();
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    QPointer<TextOutputManager> self(this);
    // Typed or pasted, one insertion at a time, in the order they came: a typing holds its turn
    // until its last key, so nothing pastes between its runs.
    ClipboardBackupToken token = co_await takeTurn(std::move(stillWanted));
    if (!self || !token.isValid())
        co_return false;
    const quint64 turn = token.m_hold->turn;
    m_problem.clear();
    // The window it was meant for is no longer in front (the user went on while it waited):
    // nothing goes in, neither there nor where the user is now.
    if (!targetIsActive(target)) {
        release(token.m_hold);
        co_return false;
    }
    m_keys.beginInsertion();
    if (!pastesOurClipboard(target)) {
        const bool typed = co_await insertAlong(routeFor(target, text, {}), text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    const PasteChord chord = pasteChordFor(target);
    ClipboardBackup read = co_await readBackup(Pasteboard::Selection::clipboard);
    if (!self || turn != m_turnNumber || !m_turn)
        co_return false;
    debugLog(QStringLiteral("📋 Clipboard backup: ") + read.describe());
    if (!m_guardClaims.contains(read.claim))
        m_guardClaims.clear();
    m_turn->backup = std::move(read);
    const Route route = routeFor(target, text, m_turn->backup);
    if (route != Route::paste) {
        const bool typed = co_await insertAlong(route, text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    KeySender::ChordOutcome outcome = co_await writeAndChord(text, chord, target, m_timings.beforePaste);
    if (!self || turn != m_turnNumber)
        co_return false;
    if (handOff().lostAtLatestWrite) {
        // The user's program holds the clipboard: it is theirs as it stands, nothing to restore
        // there; the rest is typed within this turn.
        const ClipboardBackup notTaken
            = ClipboardBackup::incompleteBecause(handOff().givenUpBecause(), handOff().backup.owner);
        const bool typed = co_await insertAlong(routeFor(target, text, notTaken), text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    if (outcome == KeySender::ChordOutcome::posted) {
        outcome = co_await repeatUnfetchedChord(target, chord);
        if (!self || turn != m_turnNumber)
            co_return false;
    }
    if (outcome == KeySender::ChordOutcome::refused) {
        keepOwnTextForTheUser();
        release(token.m_hold);
        co_return false;
    }
    if (outcome != KeySender::ChordOutcome::posted) {
        // Nothing will fetch the text: no reason to keep the user's clipboard away longer.
        release(token.m_hold);
        co_return false;
    }
    const bool fetched = co_await restoreClipboardWhenFetched(std::move(token));
    if (!fetched)
        debugLog(QStringLiteral("⚠️ Couldn't insert: the application in front never fetched the text"));
    co_return fetched;
}

QCoro::Task<KeySender::ChordOutcome> TextOutputManager::writeAndChord(QString text, PasteChord chord,
                                                                      std::optional<RunningApplication> target,
                                                                      std::chrono::milliseconds settle)
{
    QPointer<TextOutputManager> self(this);
    const quint64 turn = m_turnNumber;
    co_await waitOutRepeatedChord();
    if (!self || turn != m_turnNumber)
        co_return KeySender::ChordOutcome::failed;
    handOff().lostAtLatestWrite = false;
    // Shift+Insert pastes the primary selection: the user's is backed up to be given back, like
    // the clipboard; one that can't be read whole is not taken.
    if (chord != PasteChord::controlV && m_turn && !m_turn->primaryBackup && !m_turn->isGivenUp()) {
        ClipboardBackup primary = co_await readBackup(Pasteboard::Selection::primary);
        if (!self || pasteboardGone() || turn != m_turnNumber || !m_turn)
            co_return KeySender::ChordOutcome::failed;
        debugLog(QStringLiteral("📋 Primary selection backup: ") + primary.describe());
        if (!primary.canTake()) {
            debugLog(QStringLiteral("📋 The primary selection can't be kept: typing instead"));
            giveUpClipboard(primary.shortfall == ClipboardBackup::Shortfall::tooLarge
                                ? ClipboardBackup::Shortfall::tooLarge
                                : ClipboardBackup::Shortfall::noAnswer);
            co_return KeySender::ChordOutcome::failed;
        }
        m_turn->primaryBackup = std::move(primary);
    }
    if (!writeOwnText(text, chord, target))
        co_return KeySender::ChordOutcome::failed;
    const bool steady = co_await watchForGuard(settle);
    if (!self || !steady || turn != m_turnNumber)
        co_return KeySender::ChordOutcome::failed;
    co_return co_await postPasteChord(target, chord);
}

QCoro::Task<bool> TextOutputManager::pasteText(QString text, std::optional<RunningApplication> target)
{
    m_problem.clear();
    m_lastBurstTyped = false;
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    // A burst outside any turn starts afresh, but for a repeated chord that may still arrive.
    if (!m_turn && m_loose && m_loose->isGivenUp()) {
        const QElapsedTimer since = m_loose->sinceRepeatedChord;
        m_loose.reset();
        handOff().sinceRepeatedChord = since;
    }
    // The stream's backup decides for each of its bursts; once the clipboard was given up (the
    // user copied, or its owner took it back), the rest is typed.
    const ClipboardBackup held = !m_turn ? ClipboardBackup {}
        : m_turn->isGivenUp() ? ClipboardBackup::incompleteBecause(m_turn->givenUpBecause(), m_turn->backup.owner)
                              : m_turn->backup;
    const Route route = routeFor(target, text, held);
    if (route != Route::paste) {
        const bool typed = co_await insertAlong(route, text, target);
        m_lastBurstTyped = typed;
        co_return typed;
    }
    QPointer<TextOutputManager> self(this);
    const quint64 turn = m_turnNumber;
    const PasteChord chord = pasteChordFor(target);
    KeySender::ChordOutcome outcome = co_await writeAndChord(text, chord, target, m_timings.beforeStreamedPaste);
    if (!self || turn != m_turnNumber)
        co_return false;
    if (handOff().lostAtLatestWrite) {
        const ClipboardBackup notTaken
            = ClipboardBackup::incompleteBecause(handOff().givenUpBecause(), handOff().backup.owner);
        const bool typed = co_await insertAlong(routeFor(target, text, notTaken), text, target);
        m_lastBurstTyped = typed;
        co_return typed;
    }
    if (outcome == KeySender::ChordOutcome::posted) {
        outcome = co_await repeatUnfetchedChord(target, chord);
        if (!self)
            co_return false;
    }
    if (outcome == KeySender::ChordOutcome::refused)
        keepOwnTextForTheUser();
    co_return outcome == KeySender::ChordOutcome::posted;
}

bool TextOutputManager::deleteBackward(int count, std::optional<RunningApplication> target)
{
    if (count <= 0 || !m_permissions.canPostSyntheticInput() || !targetIsActive(target))
        return false;
    debugLog(QStringLiteral("⌫ Deleting"), count, QStringLiteral("characters"));
    return m_keys.backspacesInto(target ? target : m_workspace.frontmostApplication(), count);
}

} // namespace quill
