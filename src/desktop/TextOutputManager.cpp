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
    quint64 generation = 0;

    ~Hold()
    {
        // Dropped by a holder that went away: hand it back after the usual delay.
        if (!released && manager)
            manager->releaseAbandoned(generation);
    }
};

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

TextOutputManager::~TextOutputManager() = default;

namespace {
// How often an offered type that came back empty is asked for again.
constexpr int emptyRereads = 2;
} // namespace

ClipboardBackup ClipboardBackup::incompleteBecause(Shortfall why, QString owner, QString type)
{
    ClipboardBackup backup;
    backup.state = State::incomplete;
    backup.shortfall = why;
    backup.owner = std::move(owner);
    backup.type = std::move(type);
    return backup;
}

QString ClipboardBackup::reason() const
{
    const QString program = owner.isEmpty() ? QStringLiteral("The program holding the clipboard")
                                            : QStringLiteral("The clipboard's program (") + owner + QStringLiteral(")");
    switch (shortfall) {
    case Shortfall::tooLarge:
        return QStringLiteral("The clipboard is too large to keep while the text goes in, and the text can't be "
                              "typed here.");
    case Shortfall::noAnswer:
    case Shortfall::textNeverSent:
        return program + QStringLiteral(" doesn't answer, and the text can't be typed here.");
    case Shortfall::notTaken:
        return program + QStringLiteral(" keeps the clipboard, and the text can't be typed here.");
    case Shortfall::userCopied:
        return QStringLiteral("You copied something while the text went in: it stays on the clipboard, and the "
                              "text can't be typed here.");
    case Shortfall::none:
    case Shortfall::gone:
        break;
    }
    return {};
}

QString ClipboardBackup::describe() const
{
    static const char *const whys[] = {"complete",
                                       "no answer in time",
                                       "its text never sent",
                                       "too large",
                                       "the clipboard went away",
                                       "the clipboard not taken",
                                       "a new copy meanwhile"};
    QString line = state == State::complete ? QStringLiteral("complete")
        : state == State::nothingCopied     ? QStringLiteral("nothing copied")
                                        : QStringLiteral("incomplete: ") + QString::fromLatin1(whys[int(shortfall)]);
    if (!owner.isEmpty())
        line += QStringLiteral(", owner ") + owner;
    if (!type.isEmpty())
        line += QStringLiteral(", type ") + type;
    return line;
}

QCoro::Task<ClipboardBackup> TextOutputManager::readBackup()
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
        const Pasteboard::Claim before = m_pasteboard.claim();
        ClipboardBackup backup = co_await readBackupOnce(left);
        if (!self || pasteboardGone())
            co_return ClipboardBackup::incompleteBecause(ClipboardBackup::Shortfall::gone);
        // Read from one owner's claim, start to end: a copy the user made meanwhile is what the
        // clipboard holds now, and is read anew.
        const Pasteboard::Claim after = m_pasteboard.claim();
        backup.claim = after;
        if (after == before || backup.state == ClipboardBackup::State::incomplete)
            co_return backup;
        debugLog(QStringLiteral("📋 The clipboard changed owner during the backup: reading it again"));
        if (left() <= milliseconds(0))
            co_return ClipboardBackup::incompleteBecause(ClipboardBackup::Shortfall::noAnswer, backup.owner);
    }
}

QCoro::Task<ClipboardBackup> TextOutputManager::readBackupOnce(std::function<std::chrono::milliseconds()> left)
{
    using std::chrono::milliseconds;
    using End = Pasteboard::ReadEnd;
    using Shortfall = ClipboardBackup::Shortfall;
    QPointer<TextOutputManager> self(this);
    QPointer<Pasteboard> pasteboard(&m_pasteboard);
    const Pasteboard::TypesRead offer = co_await m_pasteboard.readTypes(left());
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
            read = co_await pasteboard->readData(type, left(), maximumBackupBytes - bytes);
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

QCoro::Task<TextOutputManager::ClipboardBackupToken> TextOutputManager::backupClipboard()
{
    QPointer<TextOutputManager> self(this);
    const quint64 generation = m_generation;
    // One insertion holds the clipboard at a time: the next reads its backup once the one before
    // gave the clipboard back, so that each restores what it found.
    while (m_holds > 0 && generation == m_generation) {
        SignalOrTimeout freedOrLate(this, &TextOutputManager::clipboardTurnFreed, m_timings.backupBound);
        co_await freedOrLate;
        if (!self)
            co_return ClipboardBackupToken {};
    }
    if (generation != m_generation)
        co_return ClipboardBackupToken {};
    ++m_holds;
    ClipboardBackupToken token;
    token.m_hold = std::make_shared<ClipboardBackupToken::Hold>();
    token.m_hold->manager = this;
    token.m_hold->generation = generation;
    m_readingBackup = true;
    m_backup = {};
    m_lastWrite.reset();
    m_ownClaim.reset();
    m_ownPrimaryClaim.reset();
    m_ownClaimWatched = false;
    m_clipboardGivenUp = false;
    m_primaryBackup.reset();
    ClipboardBackup read = co_await readBackup();
    if (!self)
        co_return ClipboardBackupToken {};
    debugLog(QStringLiteral("📋 Clipboard backup: ") + read.describe());
    // Handed back at quit meanwhile: this read is nobody's any more.
    if (generation != m_generation) {
        token.m_hold->released = true;
        co_return ClipboardBackupToken {};
    }
    m_backup = std::move(read);
    m_readingBackup = false;
    emit clipboardBackupRead();
    token.m_hold->hasBackup = m_backup.hasContents();
    co_return token;
}

void TextOutputManager::restoreClipboard(const ClipboardBackup &backup)
{
    // One item on this clipboard: the first.
    const Pasteboard::Item item = backup.items.value(0);
    m_pasteboard.write(item, Pasteboard::WriteKind::restore);
    for (auto it = item.cbegin(); it != item.cend(); ++it)
        debugLog(QStringLiteral("📋 Restored ") + it.key() + QStringLiteral(" (") + QString::number(it.value().size())
                 + QStringLiteral(" bytes)"));
}

void TextOutputManager::release(const std::shared_ptr<ClipboardBackupToken::Hold> &hold)
{
    if (!hold || hold->released)
        return;
    hold->released = true;
    // A hold from before a restore at quit was handed back then.
    if (hold->generation == m_generation)
        releaseOne();
}

void TextOutputManager::releaseOne()
{
    if (--m_holds > 0)
        return;
    m_holds = 0;
    if (pasteboardGone()) {
        m_backup = {};
        m_lastWrite.reset();
        m_ownClaim.reset();
        m_ownPrimaryClaim.reset();
        emit clipboardTurnFreed();
        return;
    }
    // Ours still: nobody claimed the clipboard since our latest write (or a clipboard manager
    // serves that write as it was). Anyone else's claim is the user's newest copy: it stays.
    const bool primaryOurs = m_lastWrite && m_primaryBackup && m_pasteboard.ownsPrimaryWith(*m_lastWrite);
    // Our own claim still current holds our text even where the insertion gave up (the primary
    // selection taken back from it): the user's copy goes back over it.
    const bool stillOurs = m_lastWrite
        && ((m_ownClaim && m_pasteboard.claim() == *m_ownClaim)
            || (!m_clipboardGivenUp && m_pasteboard.holds(*m_lastWrite)));
    if (stillOurs) {
        if (m_backup.hasContents()) {
            restoreClipboard(m_backup);
        } else if (m_pasteboard.lastChangeIsOurs()) {
            // Nothing to put back: our text must not outlive the paste there either. (A clipboard
            // manager that took it over keeps it: there is no ownership of ours left to drop.)
            m_pasteboard.write({}, Pasteboard::WriteKind::restore);
            debugLog(QStringLiteral("📋 Clipboard given back empty: it held nothing to restore"));
        }
    } else if (m_lastWrite && m_backup.hasContents()) {
        debugLog(QStringLiteral("📋 Clipboard not restored: it no longer holds our text"));
    }
    // The selection a terminal pasted from goes back to what it was while it still holds our
    // text; a selection the user made since stays.
    if (primaryOurs) {
        const QByteArray selected
            = m_primaryBackup->end == Pasteboard::ReadEnd::answered ? m_primaryBackup->data : QByteArray();
        m_pasteboard.restorePrimarySelection(
            selected.isEmpty() ? Pasteboard::Item {} : Pasteboard::Item {{QStringLiteral("text/plain"), selected}});
    } else if (m_lastWrite) {
        m_pasteboard.withdrawPrimarySelection();
    }
    m_primaryBackup.reset();
    m_backup = {};
    m_lastWrite.reset();
    m_ownClaim.reset();
    m_ownPrimaryClaim.reset();
    m_ownClaimWatched = false;
    m_clipboardGivenUp = false;
    emit clipboardTurnFreed();
}

void TextOutputManager::releaseAbandoned(quint64 generation)
{
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this, generation] {
        if (generation == m_generation)
            releaseOne();
    });
}

void TextOutputManager::restorePendingNow()
{
    if (m_holds > 0) {
        ++m_generation;
        m_holds = 1;
        releaseOne();
    }
    // Nobody waits for a backup still being read: its read ends unused.
    if (std::exchange(m_readingBackup, false))
        emit clipboardBackupRead();
    emit clipboardTurnFreed();
    emit pendingRestoresDue();
}

QCoro::Task<bool> TextOutputManager::waitForFetch(std::chrono::milliseconds bound)
{
    if (!m_lastWrite)
        co_return true;
    const bool fetched
        = co_await waitForFetches([this] { return targetFetches(); }, m_fetchesAtChord.value_or(0), bound);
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

int TextOutputManager::readerFetches()
{
    if (pasteboardGone())
        return 0;
    const QList<quint64> readers = m_pasteboard.ownWriteReaders();
    if (!m_targetReader)
        return int(readers.size());
    // Any connection of the target's program counts (some read the clipboard on one of their
    // own); a clipboard manager's or another program's never does.
    const QList<qint64> processes = m_pasteboard.ownWriteReaderProcesses();
    int fetches = 0;
    for (qsizetype i = 0; i < readers.size(); ++i) {
        const qint64 process = processes.value(i, 0);
        fetches += readers.at(i) == m_targetReader->client
            || (process > 0 && m_targetReader->process > 0 && process == m_targetReader->process);
    }
    return fetches;
}

int TextOutputManager::targetFetches()
{
    const int fetches = readerFetches();
    return m_firstFetchIsCopy ? std::max(fetches - 1, 0) : fetches;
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
    if (m_clipboardGivenUp)
        co_return FetchOutcome {false, milliseconds(0)};
    const bool fetched = co_await waitForFetch(timings.restoreBound);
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
    if (pasteboardGone() || m_clipboardGivenUp)
        return false;
    // Whose clipboard this is now: the backup's owner's (our first write), or our own latest
    // write's. Anyone else's is a copy the user made since: never written over.
    if (m_holds > 0) {
        const Pasteboard::Claim now = m_pasteboard.claim();
        const Pasteboard::Claim expected = m_ownClaim ? *m_ownClaim : m_backup.claim;
        if (now != expected) {
            debugLog(QStringLiteral("📋 The clipboard changed hands since we last looked: leaving it to its owner"));
            giveUpClipboard(ClipboardBackup::Shortfall::userCopied);
            return false;
        }
    }
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    m_targetReader = application ? m_pasteboard.readerOf(*application) : std::nullopt;
    // The compositor that keeps a copy of every write (mutter, on the route that can lose a
    // chord) reads each new write once for it, before any paste of a window of its own: the
    // first fetch through it is that copy, however late it comes.
    m_firstFetchIsCopy = m_targetReader && m_targetReader->isCompositor && m_keys.canLoseChords(application);
    Pasteboard::Item item {{QStringLiteral("text/plain"), text.toUtf8()}};
    m_pasteboard.write(item, Pasteboard::WriteKind::own);
    // A terminal's Shift+Insert (and ours where no key gives "v") pastes the primary selection.
    if (chord != PasteChord::controlV)
        m_pasteboard.offerAsPrimarySelection(item);
    m_fetchesAtChord.reset();
    // The owner's program may take the clipboard back before our claim reaches the server (its
    // copy bears a later time than ours): then the chord would paste the user's own clipboard.
    m_ownClaim = m_pasteboard.claim();
    m_ownPrimaryClaim.reset();
    if (chord != PasteChord::controlV)
        m_ownPrimaryClaim = m_pasteboard.claim(Pasteboard::Selection::primary);
    const bool clipboardTaken = m_ownClaim->ours && m_pasteboard.ownsWith(item);
    if (!clipboardTaken || (chord != PasteChord::controlV && !m_pasteboard.ownsPrimaryWith(item))) {
        debugLog(QStringLiteral("⚠️ Our text didn't take the clipboard: its owner kept it"));
        // Taken where only the primary selection was kept from us: given back at the restore.
        if (clipboardTaken)
            m_lastWrite = item;
        else
            m_lastWrite.reset();
        noteGuard();
        giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
        return false;
    }
    m_lastWrite = item;
    return true;
}

void TextOutputManager::noteGuard()
{
    if (pasteboardGone())
        return;
    // The backup's owner took its clipboard back from us: a guard, typed for from now on while
    // it holds the clipboard.
    const Pasteboard::Claim now = m_pasteboard.claim();
    // Only the owner that lost the clipboard to us, claiming it again: another program's new
    // claim is a copy the user made.
    if (!now.ours && now.owner != 0 && now.owner == m_backup.claim.owner && !m_guards.contains(now.owner)) {
        m_guards.append(now.owner);
        debugLog(QStringLiteral("📋 The clipboard's owner takes it back whenever it loses it: typing while it "
                                "holds the clipboard"));
    }
}

void TextOutputManager::giveUpClipboard(ClipboardBackup::Shortfall why)
{
    m_clipboardGivenUp = true;
    m_clipboardLost = true;
    m_givenUpBecause = why;
}

QCoro::Task<bool> TextOutputManager::watchForGuard(std::chrono::milliseconds settle)
{
    QPointer<TextOutputManager> self(this);
    // Only our first write over another program's clipboard can be taken back: that program lost
    // it then. Later writes replace our own.
    // The primary selection a terminal pastes likewise, from the program that held it.
    const bool overAnotherPrimary
        = m_ownPrimaryClaim && m_primaryBackup && m_primaryBackup->end == Pasteboard::ReadEnd::answered;
    const bool overAnother
        = ((!m_backup.claim.ours && m_backup.claim.owner != 0) || overAnotherPrimary) && !m_ownClaimWatched;
    const std::chrono::milliseconds watch = overAnother ? std::max(settle, m_timings.guardWatch) : settle;
    QElapsedTimer watched;
    watched.start();
    const std::optional<Pasteboard::Claim> own = m_ownClaim;
    const std::optional<Pasteboard::Claim> ownPrimary = m_ownPrimaryClaim;
    const auto takenBack = [&] {
        return (own && m_pasteboard.claim() != *own)
            || (ownPrimary && m_pasteboard.claim(Pasteboard::Selection::primary) != *ownPrimary);
    };
    while (std::chrono::milliseconds(watched.elapsed()) < watch) {
        co_await preciseSleep(std::min(watch - std::chrono::milliseconds(watched.elapsed()),
                                       std::chrono::milliseconds(overAnother ? 10 : 1000)));
        if (!self || pasteboardGone())
            co_return false;
        if (overAnother && takenBack())
            break;
    }
    m_ownClaimWatched = m_ownClaimWatched || overAnother;
    if (takenBack()) {
        debugLog(QStringLiteral("⚠️ The clipboard was taken back from our text before the chord"));
        noteGuard();
        giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
        co_return false;
    }
    co_return true;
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

QCoro::Task<KeySender::ChordOutcome> TextOutputManager::postPasteChord(std::optional<RunningApplication> target,
                                                                       PasteChord chord)
{
    if (!targetIsActive(target))
        co_return KeySender::ChordOutcome::failed;
    const std::optional<RunningApplication> application = target ? target : m_workspace.frontmostApplication();
    // Only a fetch after the chord answers it: a clipboard manager fetches each new write as soon
    // as it is made. Where the proof matters (a route that can lose the chord: GNOME's, whose
    // mutter keeps a copy of every write), that first fetch is waited for before the first chord,
    // so that a late one isn't taken for the target's.
    if (!m_fetchesAtChord && readerFetches() == 0 && m_keys.canLoseChords(application)) {
        QPointer<TextOutputManager> self(this);
        co_await waitForFetches([this] { return readerFetches(); }, 0, m_timings.compositorCopyBound);
        if (!self)
            co_return KeySender::ChordOutcome::failed;
    }
    // The chord pastes whatever the clipboard's owner serves: only ours, with our text, on our
    // latest claim (and on the primary selection, for a terminal's Shift+Insert).
    if (pasteboardGone() || !m_lastWrite || !m_pasteboard.ownsWith(*m_lastWrite)
        || (m_ownClaim && m_pasteboard.claim() != *m_ownClaim)
        || (chord != PasteChord::controlV
            && (!m_pasteboard.ownsPrimaryWith(*m_lastWrite)
                || (m_ownPrimaryClaim && m_pasteboard.claim(Pasteboard::Selection::primary) != *m_ownPrimaryClaim)))) {
        debugLog(QStringLiteral("⚠️ Not pasting: the clipboard no longer holds our text"));
        if (!pasteboardGone())
            noteGuard();
        giveUpClipboard(ClipboardBackup::Shortfall::notTaken);
        co_return KeySender::ChordOutcome::failed;
    }
    m_fetchesAtChord = targetFetches();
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
        m_sinceRepeatedChord.start();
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
    m_fetchesAtChord = -1;
    const qint64 change = m_pasteboard.changeCount();
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this, change] {
        if (m_lastWrite && !pasteboardGone() && m_pasteboard.changeCount() == change)
            withdrawOwnText();
    });
}

void TextOutputManager::withdrawOwnText()
{
    if (pasteboardGone())
        return;
    // A chord that still arrives must paste nothing. A new write, not a new answer to readers: a
    // compositor may keep what it fetched of the old one and paste that again without asking.
    const Pasteboard::Item empty {{QStringLiteral("text/plain"), QByteArray("")}};
    m_pasteboard.write(empty, Pasteboard::WriteKind::own);
    m_lastWrite = empty;
    m_fetchesAtChord = -1;
}

std::chrono::milliseconds TextOutputManager::repeatedChordGrace() const
{
    if (!m_sinceRepeatedChord.isValid())
        return std::chrono::milliseconds(0);
    return std::max(m_timings.restoreBound - std::chrono::milliseconds(m_sinceRepeatedChord.elapsed()),
                    std::chrono::milliseconds(0));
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
    // no restore of this hold takes it away.
    m_backup = {};
    m_lastWrite.reset();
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
    if (pastes && backup.canTake() && m_guards.contains(backup.claim.owner)) {
        // Its owner takes the clipboard back whenever it loses it: the target could fetch from it.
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

QCoro::Task<bool> TextOutputManager::insertText(QString text, std::optional<RunningApplication> target)
{
    m_problem.clear();
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    m_keys.beginInsertion();
    if (!pastesOurClipboard(target)) {
        const bool typed = co_await insertAlong(routeFor(target, text, {}), text, target);
        co_return typed;
    }
    QPointer<TextOutputManager> self(this);
    const PasteChord chord = pasteChordFor(target);
    ClipboardBackupToken token = co_await backupClipboard();
    if (!self || !token.isValid())
        co_return false;
    const Route route = routeFor(target, text, m_backup);
    if (route != Route::paste) {
        release(token.m_hold);
        const bool typed = co_await insertAlong(route, text, target);
        co_return typed;
    }
    KeySender::ChordOutcome outcome = co_await writeAndChord(text, chord, target, m_timings.beforePaste);
    if (!self)
        co_return false;
    if (m_clipboardLost) {
        // The user's program holds the clipboard: it is theirs as it stands, nothing to restore.
        const ClipboardBackup notTaken = ClipboardBackup::incompleteBecause(m_givenUpBecause, m_backup.owner);
        release(token.m_hold);
        const bool typed = co_await insertAlong(routeFor(target, text, notTaken), text, target);
        co_return typed;
    }
    if (outcome == KeySender::ChordOutcome::posted) {
        outcome = co_await repeatUnfetchedChord(target, chord);
        if (!self)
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
    co_await waitOutRepeatedChord();
    if (!self)
        co_return KeySender::ChordOutcome::failed;
    // Shift+Insert pastes the primary selection: the user's is kept to be given back, like the
    // clipboard; one that can't be read is not taken.
    if (chord != PasteChord::controlV && m_holds > 0 && !m_primaryBackup && !m_clipboardGivenUp) {
        const Pasteboard::DataRead primary = co_await m_pasteboard.readPrimaryText(m_timings.backupBound);
        if (!self || pasteboardGone())
            co_return KeySender::ChordOutcome::failed;
        if (primary.end != Pasteboard::ReadEnd::answered && primary.end != Pasteboard::ReadEnd::noOwner) {
            debugLog(QStringLiteral("📋 The primary selection can't be kept: typing instead"));
            giveUpClipboard(primary.end == Pasteboard::ReadEnd::tooLarge ? ClipboardBackup::Shortfall::tooLarge
                                                                         : ClipboardBackup::Shortfall::noAnswer);
            co_return KeySender::ChordOutcome::failed;
        }
        m_primaryBackup = primary;
    }
    m_clipboardLost = !writeOwnText(text, chord, target);
    if (m_clipboardLost)
        co_return KeySender::ChordOutcome::failed;
    const bool steady = co_await watchForGuard(settle);
    if (!self || !steady)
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
    // The stream's backup decides for each of its bursts; once the clipboard was given up (the
    // user copied, or its owner took it back), the rest is typed.
    const ClipboardBackup held = m_holds > 0
        ? (m_clipboardGivenUp ? ClipboardBackup::incompleteBecause(m_givenUpBecause, m_backup.owner) : m_backup)
        : ClipboardBackup {};
    const Route route = routeFor(target, text, held);
    if (route != Route::paste) {
        const bool typed = co_await insertAlong(route, text, target);
        m_lastBurstTyped = typed;
        co_return typed;
    }
    QPointer<TextOutputManager> self(this);
    const PasteChord chord = pasteChordFor(target);
    KeySender::ChordOutcome outcome = co_await writeAndChord(text, chord, target, m_timings.beforeStreamedPaste);
    if (!self)
        co_return false;
    if (m_clipboardLost) {
        const ClipboardBackup notTaken = ClipboardBackup::incompleteBecause(m_givenUpBecause, m_backup.owner);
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
