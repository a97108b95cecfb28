#include "desktop/ClipboardHandOff.h"

#include "settings/DebugLog.h"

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

ClipboardHandOff::ClipboardHandOff(Pasteboard &pasteboard)
    : m_pasteboard(&pasteboard)
{
}

ClipboardHandOff::~ClipboardHandOff() { end(); }

void ClipboardHandOff::write(const Pasteboard::Item &item, Selection selection)
{
    if (!m_pasteboard)
        return;
    m_pasteboard->write(item, Pasteboard::WriteKind::own, selection);
    m_latest[index(selection)] = OwnWrite {item, m_pasteboard->claim(selection)};
    if (selection == Selection::clipboard)
        managerClaim.reset();
}

bool ClipboardHandOff::stillOurs(Selection selection) const
{
    const std::optional<OwnWrite> &own = m_latest[index(selection)];
    if (!m_pasteboard || !own)
        return false;
    const Pasteboard::Claim now = m_pasteboard->claim(selection);
    return now == own->claim || (selection == Selection::clipboard && managerClaim && now == *managerClaim);
}

void ClipboardHandOff::leaveToUser()
{
    m_latest[0].reset();
    managerClaim.reset();
}

void ClipboardHandOff::end(bool overManager)
{
    if (std::exchange(m_ended, true))
        return;
    if (!m_pasteboard)
        return;
    if (m_latest[0] && !stillOurs(Selection::clipboard) && !overManager) {
        if (backup.hasContents())
            debugLog(QStringLiteral("📋 Clipboard not restored: it no longer holds our text"));
    } else if (m_latest[0]) {
        giveBack(Selection::clipboard, backup);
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
