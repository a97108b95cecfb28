#include "desktop/TextOutputManager.h"

#include "desktop/PreciseSleep.h"
#include "settings/DebugLog.h"

#include <QCoroTimer>
#include <QTimer>

namespace quill {

struct TextOutputManager::ClipboardBackupToken::Hold
{
    QPointer<TextOutputManager> manager;
    bool hasBackup = false;
    bool released = false;

    ~Hold()
    {
        // Dropped by a holder that went away: hand it back after the usual delay.
        if (!released && manager)
            manager->releaseAbandoned();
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

std::optional<ClipboardBackup> TextOutputManager::readBackup()
{
    const QStringList offered = m_pasteboard.types();
    if (offered.isEmpty())
        return std::nullopt;
    Pasteboard::Item item;
    for (const QString &type : offered) {
        if (!clipboardBackupTypes().contains(type))
            continue;
        const QByteArray data = m_pasteboard.data(type);
        if (data.isEmpty())
            continue;
        if (data.size() > maximumBackupBytes) {
            debugLog(QStringLiteral("⚠️ Skipping clipboard backup for ") + type + QStringLiteral(": too large (")
                     + QString::number(data.size()) + QStringLiteral(" bytes)"));
            continue;
        }
        item.insert(type, data);
    }
    if (item.isEmpty())
        return std::nullopt;
    return ClipboardBackup {{item}};
}

TextOutputManager::ClipboardBackupToken TextOutputManager::backupClipboard()
{
    if (m_holds == 0) {
        m_backup = readBackup();
        m_lastWrite.reset();
    }
    ++m_holds;
    ClipboardBackupToken token;
    token.m_hold = std::make_shared<ClipboardBackupToken::Hold>();
    token.m_hold->manager = this;
    token.m_hold->hasBackup = m_backup.has_value();
    return token;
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
    releaseOne();
}

void TextOutputManager::releaseOne()
{
    if (--m_holds > 0)
        return;
    m_holds = 0;
    if (m_backup && m_lastWrite && m_pasteboard.holds(*m_lastWrite))
        restoreClipboard(*m_backup);
    else if (m_backup)
        debugLog(QStringLiteral("📋 Clipboard not restored: it no longer holds our text"));
    m_backup.reset();
    m_lastWrite.reset();
}

void TextOutputManager::releaseAbandoned()
{
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this] { releaseOne(); });
}

QCoro::Task<> TextOutputManager::restoreClipboardAfterDelay(ClipboardBackupToken token)
{
    QPointer<TextOutputManager> self(this);
    co_await preciseSleep(m_timings.beforeRestore);
    if (self)
        release(token.m_hold);
}

void TextOutputManager::writeOwnText(const QString &text)
{
    Pasteboard::Item item {{QStringLiteral("text/plain"), text.toUtf8()}};
    m_pasteboard.write(item, Pasteboard::WriteKind::own);
    m_lastWrite = item;
}

bool TextOutputManager::targetIsActive(const std::optional<RunningApplication> &target)
{
    if (!target || m_workspace.isActive(*target))
        return true;
    debugLog(QStringLiteral("⚠️ Not pasting: the target application is not active"));
    return false;
}

bool TextOutputManager::postPasteKeyStroke() { return m_keys.sendPaste(); }

QCoro::Task<bool> TextOutputManager::insertText(QString text, std::optional<RunningApplication> target)
{
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    QPointer<TextOutputManager> self(this);
    ClipboardBackupToken token = backupClipboard();
    writeOwnText(text);
    co_await preciseSleep(m_timings.beforePaste);
    if (!self)
        co_return false;
    const bool posted = targetIsActive(target) && postPasteKeyStroke();
    if (!posted) {
        // Nothing will fetch the text: no reason to keep the user's clipboard away longer.
        release(token.m_hold);
        co_return false;
    }
    // The restore waits on its own: nobody needs to wait for it.
    QTimer::singleShot(m_timings.beforeRestore, Qt::PreciseTimer, this, [this, hold = token.m_hold] { release(hold); });
    co_return true;
}

QCoro::Task<bool> TextOutputManager::pasteText(QString text, std::optional<RunningApplication> target)
{
    if (!m_permissions.canPostSyntheticInput()) {
        debugLog(QStringLiteral("⚠️ Cannot paste: synthetic input is not available"));
        co_return false;
    }
    QPointer<TextOutputManager> self(this);
    writeOwnText(text);
    co_await preciseSleep(m_timings.beforeStreamedPaste);
    if (!self)
        co_return false;
    co_return targetIsActive(target) && postPasteKeyStroke();
}

bool TextOutputManager::deleteBackward(int count, std::optional<RunningApplication> target)
{
    if (count <= 0 || !m_permissions.canPostSyntheticInput() || !targetIsActive(target))
        return false;
    debugLog(QStringLiteral("⌫ Deleting"), count, QStringLiteral("characters"));
    return m_keys.sendBackspaces(count);
}

} // namespace quill
