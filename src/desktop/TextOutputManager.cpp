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
    std::shared_ptr<ClipboardHandOff> turn;
    bool released = false;

    ~Hold()
    {
        // Dropped by a holder that went away: handed back after the usual delay.
        if (!released && manager && turn)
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

// Keys of a turn under way, counted so that its end waits for them.
class KeysUnderWay
{
public:
    KeysUnderWay(TextOutputManager *manager, std::shared_ptr<ClipboardHandOff> turn, std::function<void()> stopped)
        : m_turn(std::move(turn))
        , m_stopped(std::move(stopped))
        , m_manager(manager)
    {
        ++m_turn->keysUnderWay;
    }
    ~KeysUnderWay()
    {
        --m_turn->keysUnderWay;
        if (m_manager)
            m_stopped();
    }
    KeysUnderWay(const KeysUnderWay &) = delete;
    KeysUnderWay &operator=(const KeysUnderWay &) = delete;

private:
    std::shared_ptr<ClipboardHandOff> m_turn;
    std::function<void()> m_stopped;
    QPointer<TextOutputManager> m_manager;
};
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

std::shared_ptr<ClipboardHandOff> TextOutputManager::ClipboardBackupToken::turn() const
{
    return m_hold ? m_hold->turn : nullptr;
}

bool TextOutputManager::ClipboardBackupToken::hasBackup() const
{
    return m_hold && m_hold->turn && m_hold->turn->backup.hasContents();
}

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
        endTurnNow(m_turn);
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
    m_turn = std::make_shared<ClipboardHandOff>(m_pasteboard, ++m_turnNumber);
    m_turn->stillWanted = std::move(stillWanted);
    ClipboardBackupToken token;
    token.m_hold = std::make_shared<ClipboardBackupToken::Hold>();
    token.m_hold->manager = this;
    token.m_hold->turn = m_turn;
    co_return token;
}

QCoro::Task<bool> TextOutputManager::backUpInto(Turn turn)
{
    QPointer<TextOutputManager> self(this);
    ClipboardBackup read = co_await readBackup(Pasteboard::Selection::clipboard);
    // Ended at quit meanwhile: this read is nobody's any more.
    if (!self || turn->hasEnded() || pasteboardGone())
        co_return false;
    debugLog(QStringLiteral("📋 Clipboard backup: ") + read.describe());
    turn->backup = std::move(read);
    // Who the backup's owner is, asked while it holds the claim read: a guard is that program.
    if (m_pasteboard.claim() == turn->backup.claim)
        turn->backupProcess = m_pasteboard.ownerProcess();
    co_return true;
}

QCoro::Task<TextOutputManager::ClipboardBackupToken> TextOutputManager::backupClipboard()
{
    QPointer<TextOutputManager> self(this);
    ClipboardBackupToken token = co_await takeTurn({});
    if (!self || !token.isValid())
        co_return ClipboardBackupToken {};
    const bool read = co_await backUpInto(token.turn());
    if (!self)
        co_return ClipboardBackupToken {};
    if (!read) {
        // Ended at quit, or the pasteboard went: the turn ends (if it hasn't), and nothing goes in.
        release(token.m_hold);
        co_return ClipboardBackupToken {};
    }
    co_return token;
}

void TextOutputManager::release(const std::shared_ptr<ClipboardBackupToken::Hold> &hold)
{
    if (!hold || hold->released)
        return;
    hold->released = true;
    if (hold->turn)
        runDetached(endTurn(hold->turn));
}

void TextOutputManager::cancel(const ClipboardBackupToken &token)
{
    if (const Turn turn = token.turn())
        turn->cancelled = true;
}

void TextOutputManager::releaseAbandoned(const Turn &turn) { runDetached(endTurnAfter(turn, m_timings.beforeRestore)); }

QCoro::Task<> TextOutputManager::endTurnAfter(Turn turn, std::chrono::milliseconds delay)
{
    QPointer<TextOutputManager> self(this);
    if (delay > std::chrono::milliseconds(0))
        co_await preciseSleep(delay, this, &TextOutputManager::pendingRestoresDue);
    if (self)
        co_await endTurn(std::move(turn));
}

QCoro::Task<> TextOutputManager::endTurn(Turn turn)
{
    if (turn->hasEnded() || turn->ending)
        co_return;
    turn->ending = true;
    QPointer<TextOutputManager> self(this);
    // A typing under way goes on to its next run (where its check stops a cancelled one): the
    // next turn's keys must not fall between its runs.
    while (turn->keysUnderWay > 0 && !turn->hasEnded()) {
        SignalOrTimeout stopped(this, &TextOutputManager::keysStopped, m_timings.backupBound);
        co_await stopped;
        if (!self)
            co_return;
    }
    if (turn->hasEnded())
        co_return;
    const NewOwner owner = co_await lookAtOwner(turn);
    // Ended at quit meanwhile.
    if (!self || turn->hasEnded())
        co_return;
    finishTurn(turn, owner);
}

void TextOutputManager::endTurnNow(const Turn &turn)
{
    if (turn->hasEnded())
        return;
    finishTurn(turn, lookAtOwnerNow(turn));
}

void TextOutputManager::finishTurn(const Turn &turn, NewOwner owner)
{
    turn->fetchedAtEnd = turn->fetchesAtChord == -1 || targetFetches(*turn) > turn->fetchesAtChord.value_or(0);
    if (!pasteboardGone())
        turn->end(owner);
    else
        turn->end(NewOwner::usersCopy);
    if (m_turn == turn) {
        m_turn.reset();
        emit clipboardTurnFreed();
    }
}

OwnerFacts TextOutputManager::ownerFacts(const ClipboardHandOff &turn)
{
    const Pasteboard::Claim now = m_pasteboard.claim();
    OwnerFacts facts;
    facts.ours = turn.stillOurs();
    facts.nobody = !now.ours && now.owner == 0;
    facts.window = now.owner;
    facts.process = facts.ours || facts.nobody ? 0 : m_pasteboard.ownerProcess();
    facts.backupWindow = turn.backup.claim.owner;
    facts.backupProcess = turn.backupProcess;
    facts.targetProcess = turn.targetProcess;
    return facts;
}

OwnerFacts::Serves TextOutputManager::servedBy(const ClipboardHandOff &turn, const Pasteboard::DataRead &served)
{
    if (served.end != Pasteboard::ReadEnd::answered)
        return OwnerFacts::Serves::other;
    if (servesSameText(served.data, turn.latestText()))
        return OwnerFacts::Serves::ourText;
    const QByteArray backupText = turn.backup.items.value(0).value(plainText);
    if (turn.backup.hasContents() && !backupText.isEmpty()
        && servesSameText(served.data, QString::fromUtf8(backupText)))
        return OwnerFacts::Serves::backup;
    return OwnerFacts::Serves::other;
}

namespace {
// What is read of a new owner's text: ours with room for what a clipboard manager makes of it (a
// line end, another encoding), or the backup's.
qsizetype ownerReadLimit(const ClipboardHandOff &turn)
{
    const qsizetype ours = turn.latestText().size();
    const qsizetype backup = turn.backup.items.value(0).value(plainText).size();
    return 4 * std::max(ours, backup) + 64;
}
} // namespace

QCoro::Task<NewOwner> TextOutputManager::lookAtOwner(Turn turn, int looksLeft)
{
    if (pasteboardGone() || !turn->latest())
        co_return NewOwner::ours;
    QPointer<TextOutputManager> self(this);
    OwnerFacts facts = ownerFacts(*turn);
    if (facts.ours || facts.nobody)
        co_return whoIsNewOwner(facts);
    const Pasteboard::Claim before = m_pasteboard.claim();
    // Off the main thread: the new owner may be slow, or hung.
    const Pasteboard::DataRead served
        = co_await m_pasteboard.readData(plainText, m_timings.ownerLook, ownerReadLimit(*turn));
    if (!self || pasteboardGone())
        co_return NewOwner::usersCopy;
    // Whoever it was, another claim since is a copy made after it: asked about anew, a few times
    // at most (a program claiming on and on is nobody whose clipboard we write over).
    if (m_pasteboard.claim() != before) {
        if (looksLeft <= 1)
            co_return NewOwner::usersCopy;
        const NewOwner again = co_await lookAtOwner(turn, looksLeft - 1);
        co_return again;
    }
    facts.serves = servedBy(*turn, served);
    const NewOwner owner = whoIsNewOwner(facts);
    if (owner == NewOwner::manager) {
        debugLog(QStringLiteral("📋 A clipboard manager took our text over: it serves what we wrote"));
        turn->managerClaim = before;
    }
    co_return owner;
}

NewOwner TextOutputManager::lookAtOwnerNow(const Turn &turn)
{
    if (pasteboardGone() || !turn->latest())
        return NewOwner::ours;
    OwnerFacts facts = ownerFacts(*turn);
    if (facts.ours || facts.nobody)
        return whoIsNewOwner(facts);
    // Bounded, on this thread: nothing else runs any more at quit.
    const QByteArray served = m_pasteboard.data(plainText, m_timings.ownerLook);
    facts.serves
        = servedBy(*turn, {served, served.isNull() ? Pasteboard::ReadEnd::noAnswer : Pasteboard::ReadEnd::answered});
    return whoIsNewOwner(facts);
}

void TextOutputManager::restorePendingNow()
{
    ++m_generation;
    if (m_turn)
        endTurnNow(m_turn);
    // Nobody waits for a turn any more.
    m_waiting.clear();
    emit clipboardTurnFreed();
    emit pendingRestoresDue();
}

QCoro::Task<bool> TextOutputManager::waitForFetch(ClipboardBackupToken token, std::chrono::milliseconds bound)
{
    const Turn turn = token.turn();
    if (!turn)
        co_return true;
    const bool fetched = co_await waitForFetchInTurn(turn, bound);
    co_return fetched;
}

QCoro::Task<bool> TextOutputManager::waitForFetchInTurn(Turn turn, std::chrono::milliseconds bound)
{
    if (!turn->latest())
        co_return true;
    // Later writes are the next turn's: what is known of this one's is all there is.
    if (turn->hasEnded())
        co_return turn->fetchedAtEnd;
    if (turn->managerClaim) {
        // A clipboard manager serves our text: the target fetches from it, unseen by us. It gets
        // the whole bound before anything replaces the text.
        QPointer<TextOutputManager> self(this);
        co_await preciseSleep(bound, this, &TextOutputManager::pendingRestoresDue);
        co_return bool(self);
    }
    // A closure of plain pointers: GCC 12 destroys a co_await expression's temporaries twice.
    ClipboardHandOff *const held = turn.get();
    const bool fetched = co_await waitForFetches(
        [this, held] { return held->hasEnded() ? (held->fetchedAtEnd ? 1 << 30 : -1) : targetFetches(*held); },
        turn->fetchesAtChord.value_or(0), bound);
    co_return fetched && (!turn->hasEnded() || turn->fetchedAtEnd);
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

int TextOutputManager::readerFetches(const ClipboardHandOff &turn)
{
    if (pasteboardGone())
        return 0;
    const QList<quint64> readers = m_pasteboard.ownWriteReaders();
    const std::optional<Pasteboard::Reader> target = turn.targetReader;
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

int TextOutputManager::targetFetches(const ClipboardHandOff &turn)
{
    const int fetches = readerFetches(turn);
    return turn.firstFetchIsCopy ? std::max(fetches - 1, 0) : fetches;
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

QCoro::Task<TextOutputManager::FetchOutcome> TextOutputManager::waitForFetchThenRest(Turn turn)
{
    using std::chrono::milliseconds;
    QElapsedTimer waited;
    waited.start();
    const Timings timings = m_timings;
    // Given up before its chord, or cancelled before it: nothing of ours is to be fetched.
    if (turn->isGivenUp() || !turn->latest())
        co_return FetchOutcome {!turn->isGivenUp(), milliseconds(0)};
    QPointer<TextOutputManager> self(this);
    const bool fetched = co_await waitForFetchInTurn(turn, timings.restoreBound);
    if (!self)
        co_return FetchOutcome {fetched, milliseconds(0)};
    const milliseconds rest = restoreDelayLeft(timings, milliseconds(waited.elapsed()), fetched);
    co_return FetchOutcome {fetched, std::max(rest, repeatedChordGrace(*turn))};
}

QCoro::Task<bool> TextOutputManager::restoreClipboardAfterDelay(ClipboardBackupToken token)
{
    const Turn turn = token.turn();
    if (!turn)
        co_return true;
    QPointer<TextOutputManager> self(this);
    const FetchOutcome outcome = co_await waitForFetchThenRest(turn);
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
    const Turn turn = token.turn();
    if (!turn)
        co_return true;
    QPointer<TextOutputManager> self(this);
    const FetchOutcome outcome = co_await waitForFetchThenRest(turn);
    if (self) {
        // The delay and the end belong to the turn: handed back now, it ends after the rest.
        token.m_hold->released = true;
        runDetached(endTurnAfter(turn, outcome.rest));
    }
    co_return outcome.fetched;
}

qint64 TextOutputManager::targetProcess(const std::optional<RunningApplication> &target)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (!application)
        return 0;
    if (application->processId.value_or(0) > 0)
        return *application->processId;
    const std::optional<Pasteboard::Reader> reader = m_pasteboard.readerOf(*application);
    return reader && !reader->isCompositor ? reader->process : 0;
}

bool TextOutputManager::writeOwnText(ClipboardHandOff &turn, const QString &text, PasteChord chord,
                                     const std::optional<RunningApplication> &target)
{
    if (pasteboardGone() || turn.isGivenUp() || turn.hasEnded())
        return false;
    // Whose clipboard this is now: the backup's owner's (our first write), or our own latest
    // write's (or the clipboard manager's serving it). Anyone else's is a copy the user made
    // since: never written over. The primary selection likewise, where a Shift+Insert pastes it.
    const bool expected = turn.latest() ? turn.stillOurs() : m_pasteboard.claim() == turn.backup.claim;
    const bool primaryExpected = chord == PasteChord::controlV || !turn.primaryBackup
        || (turn.latest(Pasteboard::Selection::primary)
                ? turn.stillOurs(Pasteboard::Selection::primary)
                : m_pasteboard.claim(Pasteboard::Selection::primary) == turn.primaryBackup->claim);
    if (!expected || !primaryExpected) {
        debugLog(!expected
                     ? QStringLiteral("📋 The clipboard changed hands since we last looked: leaving it to its owner")
                     : QStringLiteral("📋 A selection was made since we last looked: leaving it to its owner"));
        giveUpClipboard(turn, ClipboardBackup::Shortfall::userCopied);
        return false;
    }
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    turn.targetReader = application ? m_pasteboard.readerOf(*application) : std::nullopt;
    turn.targetProcess = targetProcess(target);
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
        giveUpClipboard(turn, ClipboardBackup::Shortfall::notTaken);
        return false;
    }
    // A terminal's Shift+Insert (and ours where no key gives "v") pastes the primary selection.
    if (chord != PasteChord::controlV) {
        turn.write(item, Pasteboard::Selection::primary);
        if (!m_pasteboard.ownsWith(item, Pasteboard::Selection::primary)) {
            debugLog(QStringLiteral("⚠️ Our text didn't take the primary selection: its owner kept it"));
            giveUpClipboard(turn, ClipboardBackup::Shortfall::notTaken);
            return false;
        }
    }
    return true;
}

QCoro::Task<bool> TextOutputManager::managerServesOurText(Turn turn)
{
    if (pasteboardGone() || !turn->latest() || turn->hasEnded())
        co_return false;
    QPointer<TextOutputManager> self(this);
    const NewOwner owner = co_await lookAtOwner(turn);
    if (!self || turn->hasEnded())
        co_return false;
    if (owner == NewOwner::usersCopy)
        giveUpClipboard(*turn, ClipboardBackup::Shortfall::userCopied);
    co_return owner == NewOwner::manager;
}

void TextOutputManager::giveUpClipboard(ClipboardHandOff &turn, ClipboardBackup::Shortfall why)
{
    turn.giveUp(why);
    turn.lostAtLatestWrite = true;
}

QCoro::Task<bool> TextOutputManager::watchForGuard(Turn turn, std::chrono::milliseconds settle)
{
    QPointer<TextOutputManager> self(this);
    // Only our first write over another program's selection can be taken back: that program lost
    // it then. Later writes replace our own.
    const bool overAnotherPrimary = turn->latest(Pasteboard::Selection::primary) && turn->primaryBackup
        && !turn->primaryBackup->claim.ours && turn->primaryBackup->claim.owner != 0;
    const bool overAnother
        = ((!turn->backup.claim.ours && turn->backup.claim.owner != 0) || overAnotherPrimary) && !turn->watched;
    const std::chrono::milliseconds watch = overAnother ? std::max(settle, m_timings.guardWatch) : settle;
    QElapsedTimer watched;
    watched.start();
    const auto takenBack = [turn] {
        return !turn->stillOurs()
            || (turn->latest(Pasteboard::Selection::primary) && !turn->stillOurs(Pasteboard::Selection::primary));
    };
    while (std::chrono::milliseconds(watched.elapsed()) < watch) {
        co_await preciseSleep(std::min(watch - std::chrono::milliseconds(watched.elapsed()),
                                       std::chrono::milliseconds(overAnother ? 10 : 1000)));
        if (!self || pasteboardGone() || turn->hasEnded())
            co_return false;
        if (overAnother && takenBack())
            break;
    }
    turn->watched = turn->watched || overAnother;
    if (!takenBack())
        co_return true;
    // A clipboard manager that took our text over serves it as it is: the chord pastes it.
    if (turn->stillOurs(Pasteboard::Selection::primary) || !turn->latest(Pasteboard::Selection::primary)) {
        const bool managed = co_await managerServesOurText(turn);
        if (!self || turn->hasEnded())
            co_return false;
        if (managed)
            co_return true;
    }
    debugLog(QStringLiteral("⚠️ The clipboard was taken back from our text before the chord"));
    if (!turn->isGivenUp())
        giveUpClipboard(*turn, ClipboardBackup::Shortfall::notTaken);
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

bool TextOutputManager::ourTextIsOnOffer(const ClipboardHandOff &turn, PasteChord chord)
{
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

KeySender::Check TextOutputManager::checkAtKeys(const Turn &turn, const std::optional<RunningApplication> &target,
                                                bool typing)
{
    using Stop = KeySender::Typing::Stop;
    return [self = QPointer<TextOutputManager>(this), weak = std::weak_ptr<ClipboardHandOff>(turn), target, typing] {
        const Turn held = weak.lock();
        // A stream's cancel lets a paste under way end, and stops a typing at its next run.
        if (!self || !held || held->hasEnded() || (held->stillWanted && !held->stillWanted())
            || (typing && held->cancelled))
            return Stop::cancelled;
        // Asked of the system now, after whatever wait came before: a window the user turned to
        // gets nothing.
        if (target && !self->m_workspace.isActive(*target))
            return Stop::targetLeft;
        return Stop::none;
    };
}

QCoro::Task<KeySender::ChordOutcome>
TextOutputManager::postPasteChord(Turn turn, std::optional<RunningApplication> target, PasteChord chord)
{
    const QString targetLeft
        = QStringLiteral("Another window came to the front before the text was pasted: nothing went in there.");
    if (!targetIsActive(target)) {
        m_problem = targetLeft;
        co_return KeySender::ChordOutcome::failed;
    }
    QPointer<TextOutputManager> self(this);
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    // Only a fetch after the chord answers it: a clipboard manager fetches each new write as soon
    // as it is made. Where the proof matters (a route that can lose the chord: GNOME's, whose
    // mutter keeps a copy of every write), that first fetch is waited for before the first chord,
    // so that a late one isn't taken for the target's.
    if (!turn->fetchesAtChord && readerFetches(*turn) == 0 && m_keys.canLoseChords(application)) {
        ClipboardHandOff *const held = turn.get();
        co_await waitForFetches([this, held] { return readerFetches(*held); }, 0, m_timings.compositorCopyBound);
        if (!self || turn->hasEnded())
            co_return KeySender::ChordOutcome::failed;
    }
    // The chord pastes whatever the selection's owner serves: only ours, with our text (on the
    // primary selection too, for a terminal's Shift+Insert), or a clipboard manager's copy of it.
    if (!ourTextIsOnOffer(*turn, chord) && !pasteboardGone() && turn->latest() && !turn->managerClaim
        && (chord == PasteChord::controlV || turn->stillOurs(Pasteboard::Selection::primary))) {
        co_await managerServesOurText(turn);
        if (!self || turn->hasEnded())
            co_return KeySender::ChordOutcome::failed;
    }
    if (!ourTextIsOnOffer(*turn, chord)) {
        debugLog(QStringLiteral("⚠️ Not pasting: the clipboard no longer holds our text"));
        if (!turn->isGivenUp())
            giveUpClipboard(*turn, ClipboardBackup::Shortfall::notTaken);
        co_return KeySender::ChordOutcome::failed;
    }
    turn->fetchesAtChord = targetFetches(*turn);
    const KeysUnderWay keys(this, turn, [this] { emit keysStopped(); });
    // The target and the turn asked again as the keys go, after the wait for keys still held.
    // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
    auto stop = std::make_shared<KeySender::Typing::Stop>(KeySender::Typing::Stop::none);
    KeySender::Check check = [check = checkAtKeys(turn, target, false), stop] { return *stop = check(); };
    const KeySender::ChordOutcome outcome = co_await m_keys.pasteInto(application, chord, std::move(check));
    if (self && *stop == KeySender::Typing::Stop::targetLeft)
        m_problem = targetLeft;
    co_return outcome;
}

QCoro::Task<KeySender::ChordOutcome>
TextOutputManager::repeatUnfetchedChord(Turn turn, std::optional<RunningApplication> target, PasteChord chord)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    if (!m_keys.canLoseChords(application))
        co_return KeySender::ChordOutcome::posted;
    QPointer<TextOutputManager> self(this);
    const Timings timings = m_timings;
    for (int sent = 1;; ++sent) {
        const bool fetched = co_await waitForFetchInTurn(turn, timings.chordRepeatAfter);
        if (!self || turn->hasEnded())
            co_return KeySender::ChordOutcome::failed;
        if (fetched) {
            if (sent > 1)
                withdrawOwnTextSoon(turn);
            co_return KeySender::ChordOutcome::posted;
        }
        // The caller's own wait for the fetch decides from here.
        if (sent > timings.chordRepeats)
            co_return KeySender::ChordOutcome::posted;
        debugLog(QStringLiteral("⚠️ Nothing fetched the text after the paste chord: sending it again"));
        turn->sinceRepeatedChord.start();
        const KeySender::ChordOutcome outcome = co_await postPasteChord(turn, target, chord);
        if (!self)
            co_return KeySender::ChordOutcome::failed;
        if (outcome != KeySender::ChordOutcome::posted)
            co_return outcome;
    }
}

void TextOutputManager::withdrawOwnTextSoon(const Turn &turn)
{
    // Known to be in from now on.
    turn->fetchesAtChord = -1;
    runDetached(withdrawAfter(turn, m_pasteboard.changeCount()));
}

QCoro::Task<> TextOutputManager::withdrawAfter(Turn turn, qint64 change)
{
    QPointer<TextOutputManager> self(this);
    co_await preciseSleep(m_timings.beforeRestore, this, &TextOutputManager::pendingRestoresDue);
    if (self && !turn->hasEnded() && turn->latest() && !pasteboardGone() && m_pasteboard.changeCount() == change)
        withdrawOwnText(*turn);
}

void TextOutputManager::withdrawOwnText(ClipboardHandOff &turn)
{
    if (pasteboardGone())
        return;
    // A chord that still arrives must paste nothing. A new write, not a new answer to readers: a
    // compositor may keep what it fetched of the old one and paste that again without asking.
    // Our latest write from now on, with its own claim.
    turn.write({{plainText, QByteArray("")}, {transientMarkType(), QByteArray("secret")}},
               Pasteboard::Selection::clipboard);
    turn.fetchesAtChord = -1;
}

std::chrono::milliseconds TextOutputManager::repeatedChordGrace(const ClipboardHandOff &turn) const
{
    const QElapsedTimer &since = turn.sinceRepeatedChord;
    if (!since.isValid())
        return std::chrono::milliseconds(0);
    return std::max(m_timings.restoreBound - std::chrono::milliseconds(since.elapsed()), std::chrono::milliseconds(0));
}

QCoro::Task<> TextOutputManager::waitOutRepeatedChord(Turn turn)
{
    const std::chrono::milliseconds grace = repeatedChordGrace(*turn);
    if (grace > std::chrono::milliseconds(0)) {
        debugLog(QStringLiteral("📋 Waiting out a repeated paste chord before the next write"));
        co_await preciseSleep(grace, this, &TextOutputManager::pendingRestoresDue);
    }
}

void TextOutputManager::keepOwnTextForTheUser(ClipboardHandOff &turn)
{
    // The desktop refused the keys: our text stays on the clipboard, to be pasted by hand, and
    // the end of this turn doesn't take it away.
    turn.leaveToUser();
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
        : typing.stop == KeySender::Typing::Stop::userKey   ? QStringLiteral("Typing stopped when you pressed a key")
        : typing.stop == KeySender::Typing::Stop::cancelled ? QStringLiteral("Typing stopped when it was cancelled")
                                                            : QStringLiteral("Typing stopped");
    if (typing.typed <= 0)
        return why + QStringLiteral(": nothing went in.");
    return why + QStringLiteral(": ") + quoted(text.left(typing.typed)) + QStringLiteral(" went in, ")
        + quoted(text.mid(typing.typed)) + QStringLiteral(" didn't.");
}
} // namespace

QCoro::Task<bool> TextOutputManager::typeText(Turn turn, QString text, std::optional<RunningApplication> target)
{
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    m_lastTypedLength = 0;
    if (!m_keys.canType(application, text) || !targetIsActive(target))
        co_return false;
    QPointer<TextOutputManager> self(this);
    const KeysUnderWay keys(this, turn, [this] { emit keysStopped(); });
    // The target and the turn asked again right before the first key and each later run.
    KeySender::Check check = checkAtKeys(turn, target, true);
    const KeySender::Typing typing = co_await m_keys.typeTextInto(application, text, std::move(check));
    if (!self)
        co_return false;
    m_lastTypedLength = typing.typed;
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

QCoro::Task<bool> TextOutputManager::insertAlong(Turn turn, Route route, QString text,
                                                 std::optional<RunningApplication> target)
{
    if (route != Route::type)
        co_return false;
    const bool typed = co_await typeText(std::move(turn), std::move(text), std::move(target));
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
    const Turn turn = token.turn();
    m_problem.clear();
    // The window it was meant for is no longer in front (the user went on while it waited):
    // nothing goes in, neither there nor where the user is now.
    if (!targetIsActive(target)) {
        release(token.m_hold);
        co_return false;
    }
    m_keys.beginInsertion();
    if (!pastesOurClipboard(target)) {
        const bool typed = co_await insertAlong(turn, routeFor(target, text, {}), text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    const PasteChord chord = pasteChordFor(target);
    const bool read = co_await backUpInto(turn);
    if (!self)
        co_return false;
    if (!read) {
        release(token.m_hold);
        co_return false;
    }
    // A Cancel during the backup's read (a slow owner takes seconds): nothing is written.
    if (!turn->isWanted()) {
        debugLog(QStringLiteral("📋 An insertion cancelled while the clipboard was read: nothing goes in"));
        release(token.m_hold);
        co_return false;
    }
    const Route route = routeFor(target, text, turn->backup);
    if (route != Route::paste) {
        const bool typed = co_await insertAlong(turn, route, text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    KeySender::ChordOutcome outcome = co_await writeAndChord(turn, text, chord, target, m_timings.beforePaste);
    if (!self || turn->hasEnded())
        co_return false;
    if (turn->lostAtLatestWrite && turn->isWanted()) {
        // The user's program holds the clipboard: it is theirs as it stands, nothing to restore
        // there; the rest is typed within this turn.
        const ClipboardBackup notTaken = ClipboardBackup::incompleteBecause(turn->givenUpBecause(), turn->backup.owner);
        const bool typed = co_await insertAlong(turn, routeFor(target, text, notTaken), text, target);
        if (self)
            release(token.m_hold);
        co_return typed;
    }
    if (outcome == KeySender::ChordOutcome::posted) {
        outcome = co_await repeatUnfetchedChord(turn, target, chord);
        if (!self || turn->hasEnded())
            co_return false;
    }
    if (outcome == KeySender::ChordOutcome::refused) {
        keepOwnTextForTheUser(*turn);
        release(token.m_hold);
        co_return false;
    }
    if (outcome != KeySender::ChordOutcome::posted) {
        // Nothing will fetch the text: no reason to keep the user's clipboard away longer.
        release(token.m_hold);
        co_return false;
    }
    const bool fetched = co_await restoreClipboardWhenFetched(std::move(token));
    if (!fetched && self) {
        debugLog(QStringLiteral("⚠️ Couldn't insert: the application in front never fetched the text"));
        m_problem = QStringLiteral("The application in front didn't take the pasted text.");
    }
    co_return fetched;
}

QCoro::Task<KeySender::ChordOutcome> TextOutputManager::writeAndChord(Turn turn, QString text, PasteChord chord,
                                                                      std::optional<RunningApplication> target,
                                                                      std::chrono::milliseconds settle)
{
    QPointer<TextOutputManager> self(this);
    co_await waitOutRepeatedChord(turn);
    if (!self || turn->hasEnded())
        co_return KeySender::ChordOutcome::failed;
    turn->lostAtLatestWrite = false;
    // Shift+Insert pastes the primary selection: the user's is backed up to be given back, like
    // the clipboard; one that can't be read whole is not taken.
    if (chord != PasteChord::controlV && !turn->primaryBackup && !turn->isGivenUp()) {
        ClipboardBackup primary = co_await readBackup(Pasteboard::Selection::primary);
        if (!self || pasteboardGone() || turn->hasEnded())
            co_return KeySender::ChordOutcome::failed;
        debugLog(QStringLiteral("📋 Primary selection backup: ") + primary.describe());
        if (!primary.canTake()) {
            debugLog(QStringLiteral("📋 The primary selection can't be kept: typing instead"));
            giveUpClipboard(*turn,
                            primary.shortfall == ClipboardBackup::Shortfall::tooLarge
                                ? ClipboardBackup::Shortfall::tooLarge
                                : ClipboardBackup::Shortfall::noAnswer);
            co_return KeySender::ChordOutcome::failed;
        }
        turn->primaryBackup = std::move(primary);
    }
    // Asked again right before the first write: a Cancel meanwhile writes nothing.
    if (!turn->isWanted())
        co_return KeySender::ChordOutcome::failed;
    if (!writeOwnText(*turn, text, chord, target))
        co_return KeySender::ChordOutcome::failed;
    const bool steady = co_await watchForGuard(turn, settle);
    if (!self || !steady || turn->hasEnded())
        co_return KeySender::ChordOutcome::failed;
    co_return co_await postPasteChord(turn, target, chord);
}

QCoro::Task<bool> TextOutputManager::pasteText(ClipboardBackupToken token, QString text,
                                               std::optional<RunningApplication> target)
{
    m_problem.clear();
    m_lastBurstTyped = false;
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    // Nothing goes in outside a turn.
    const Turn turn = token.turn();
    if (!turn || turn->hasEnded() || !turn->isWanted())
        co_return false;
    // The stream's backup decides for each of its bursts; once the clipboard was given up (the
    // user copied, or its owner took it back), the rest is typed.
    const ClipboardBackup held = turn->isGivenUp()
        ? ClipboardBackup::incompleteBecause(turn->givenUpBecause(), turn->backup.owner)
        : turn->backup;
    const Route route = routeFor(target, text, held);
    QPointer<TextOutputManager> self(this);
    if (route != Route::paste) {
        const bool typed = co_await insertAlong(turn, route, text, target);
        if (self)
            m_lastBurstTyped = typed;
        co_return typed;
    }
    const PasteChord chord = pasteChordFor(target);
    KeySender::ChordOutcome outcome = co_await writeAndChord(turn, text, chord, target, m_timings.beforeStreamedPaste);
    if (!self || turn->hasEnded())
        co_return false;
    if (turn->lostAtLatestWrite && turn->isWanted()) {
        const ClipboardBackup notTaken = ClipboardBackup::incompleteBecause(turn->givenUpBecause(), turn->backup.owner);
        const bool typed = co_await insertAlong(turn, routeFor(target, text, notTaken), text, target);
        if (self)
            m_lastBurstTyped = typed;
        co_return typed;
    }
    if (outcome == KeySender::ChordOutcome::posted) {
        outcome = co_await repeatUnfetchedChord(turn, target, chord);
        if (!self)
            co_return false;
    }
    if (outcome == KeySender::ChordOutcome::refused)
        keepOwnTextForTheUser(*turn);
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
