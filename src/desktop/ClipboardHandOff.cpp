/*
 * Builds the backup's user-facing and diagnostic lines, sorts whoever holds the clipboard after
 * our write into one kind, loosely compares a served text with ours, and carries out one turn's
 * writes and its single ending. Every write goes through write(), which records the item and the
 * claim the pasteboard then reports in slot 0 (clipboard) or slot 1 (primary). stillOurs()
 * compares the current claim with that record, or with a seen clipboard manager's claim. end()
 * runs once, gives the clipboard back only when whoIsNewOwner's verdict leaves it ours to touch,
 * and handles the primary selection only while its claim is still ours.
 */
#include "desktop/ClipboardHandOff.h"

#include "settings/DebugLog.h"

#include <QStringDecoder>

#include <utility>

namespace quill {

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
    // Without a known owner the sentence names no program.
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
    // These two kinds, and any unlisted value, give an empty line.
    case Shortfall::none:
    case Shortfall::gone:
        break;
    }
    return {};
}

QString ClipboardBackup::describe() const
{
    // Indexed by the Shortfall's integer value, so the entries follow the enum's order from none
    // to userCopied: a new Shortfall needs its text here at the same position.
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

NewOwner whoIsNewOwner(const OwnerFacts &facts)
{
    if (facts.ours)
        return NewOwner::ours;
    if (facts.nobody)
        return NewOwner::nobody;
    // One program may own the clipboard from several windows: its process decides where known.
    const auto sameProgram = [&facts](qint64 process, quint64 window) {
        // Process ids decide when both sides know one; otherwise only a nonzero window id can
        // match. With facts.process 0 and a backup process 4200, the windows are compared.
        if (facts.process > 0 && process > 0)
            return facts.process == process;
        return window != 0 && facts.window == window;
    };
    switch (facts.serves) {
    case OwnerFacts::Serves::ourText:
        // The target's own program serving the dictated words: the user copied them there.
        return facts.targetProcess > 0 && facts.process == facts.targetProcess ? NewOwner::usersCopy
                                                                               : NewOwner::manager;
    case OwnerFacts::Serves::backup:
        // The backup served by its own program is a guard; served by any other program, it is the
        // user's copy.
        return sameProgram(facts.backupProcess, facts.backupWindow) ? NewOwner::guard : NewOwner::usersCopy;
    case OwnerFacts::Serves::other:
        break;
    }
    // Serves::other, and any unlisted value, falls through to a copy the user made.
    return NewOwner::usersCopy;
}

namespace {
QString comparable(QString text)
{
    // CRLF is replaced first, so "\r\n" becomes one "\n" rather than two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Trimming drops a line end a manager added; NFC makes composed and decomposed accents equal.
    return text.trimmed().normalized(QString::NormalizationForm_C);
}

QString decoded(const QByteArray &bytes)
{
    // A byte-order mark says UTF-16; otherwise UTF-8 where it is valid, else Latin-1.
    if (bytes.startsWith("\xff\xfe") || bytes.startsWith("\xfe\xff")) {
        QStringDecoder utf16(QStringConverter::Utf16);
        return utf16(bytes);
    }
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 decodes to replacement characters, which sends the bytes to Latin-1.
    if (!text.contains(QChar::ReplacementCharacter))
        return text;
    return QString::fromLatin1(bytes);
}
} // namespace

bool servesSameText(const QByteArray &served, const QString &ours)
{
    const QString theirs = comparable(decoded(served));
    const QString wanted = comparable(ours);
    if (theirs == wanted)
        return true;
    // Offered only as Latin-1: what it can't hold comes as "?".
    if (theirs.size() != wanted.size())
        return false;
    // Only a "?" may stand in, and only for a character above 0xff: "café ☕" matches "café ?", but
    // "caf? ☕" fails because é fits in Latin-1.
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const QChar want = wanted.at(i);
        if (theirs.at(i) != want && !(theirs.at(i) == QLatin1Char('?') && want.unicode() > 0xff))
            return false;
    }
    return true;
}

ClipboardHandOff::ClipboardHandOff(Pasteboard &pasteboard, quint64 number)
    : m_pasteboard(&pasteboard)
    , m_number(number)
{
}

QString ClipboardHandOff::latestText() const
{
    // Empty when there is no write; the text/plain bytes are read as UTF-8.
    return m_latest[0] ? QString::fromUtf8(m_latest[0]->item.value(QStringLiteral("text/plain"))) : QString();
}

void ClipboardHandOff::write(const Pasteboard::Item &item, Selection selection)
{
    if (!m_pasteboard)
        return;
    m_pasteboard->write(item, Pasteboard::WriteKind::own, selection);
    // The claim is read right after the write, so stillOurs() compares against this write's own
    // claim.
    m_latest[index(selection)] = OwnWrite {item, m_pasteboard->claim(selection)};
    // A manager's claim belonged to the text just replaced, so only a clipboard write drops it.
    if (selection == Selection::clipboard)
        managerClaim.reset();
}

bool ClipboardHandOff::stillOurs(Selection selection) const
{
    const std::optional<OwnWrite> &own = m_latest[index(selection)];
    if (!m_pasteboard || !own)
        return false;
    const Pasteboard::Claim now = m_pasteboard->claim(selection);
    // The manager's claim counts only for the clipboard, never for the primary selection.
    return now == own->claim || (selection == Selection::clipboard && managerClaim && now == *managerClaim);
}

void ClipboardHandOff::leaveToUser()
{
    // Only the clipboard's record goes, so end() restores nothing there; the primary selection is
    // still handled.
    m_latest[0].reset();
    managerClaim.reset();
}

void ClipboardHandOff::end(NewOwner owner)
{
    // The flag is set before any other check, so a second call, even with the pasteboard gone,
    // does nothing.
    if (std::exchange(m_ended, true))
        return;
    if (!m_pasteboard)
        return;
    if (m_latest[0]) {
        // Over our write, a manager's copy or an empty clipboard the backup goes back; a guard's
        // or the user's copy stays, logged only when a backup was lost.
        if (owner == NewOwner::ours || owner == NewOwner::manager || owner == NewOwner::nobody)
            giveBack(Selection::clipboard, backup);
        else if (backup.hasContents())
            debugLog(QStringLiteral("📋 Clipboard not restored: it no longer holds our text"));
    }
    // The selection a terminal pasted from, likewise: one the user made since stays.
    if (m_latest[1] && stillOurs(Selection::primary))
        giveBack(Selection::primary, primaryBackup);
}
void ClipboardHandOff::giveBack(Selection selection, const std::optional<ClipboardBackup> &found)
{
    const bool clipboard = selection == Selection::clipboard;
    if (found && found->hasContents()) {
        // One item on this clipboard: the first.
        const Pasteboard::Item item = found->items.value(0);
        m_pasteboard->write(item, Pasteboard::WriteKind::restore, selection);
        for (auto it = item.cbegin(); it != item.cend(); ++it)
            debugLog(QStringLiteral("📋 Restored ") + it.key() + QStringLiteral(" (")
                     + QString::number(it.value().size()) + QStringLiteral(" bytes)")
                     + (clipboard ? QString() : QStringLiteral(" to the primary selection")));
    } else {
        // Nothing to put back: our text must not outlive the paste.
        m_pasteboard->write({}, Pasteboard::WriteKind::restore, selection);
        debugLog(clipboard ? QStringLiteral("📋 Clipboard given back empty: it held nothing to restore")
                           : QStringLiteral("📋 Our primary selection withdrawn"));
    }
}

} // namespace quill
