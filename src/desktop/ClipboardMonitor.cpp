#include "desktop/ClipboardMonitor.h"

#include "desktop/HotkeyManager.h"
#include "platform/Pasteboard.h"
#include "settings/DebugLog.h"

#include <QDateTime>
#include <QTimer>

namespace quill {

namespace {
ClipboardMonitor *sharedMonitor = nullptr;
}

ClipboardMonitor::ClipboardMonitor(Pasteboard &pasteboard, HotkeyManager &hotkeys, Options options, QObject *parent)
    : QObject(parent)
    , m_pasteboard(pasteboard)
    , m_hotkeys(hotkeys)
    , m_options(std::move(options))
    , m_lastChangeCount(pasteboard.changeCount())
{
}

ClipboardMonitor::ClipboardMonitor(Pasteboard &pasteboard, HotkeyManager &hotkeys, QObject *parent)
    : ClipboardMonitor(pasteboard, hotkeys, Options {}, parent)
{
}

ClipboardMonitor::~ClipboardMonitor()
{
    if (m_isMonitoring)
        m_pasteboard.setChangeListener({});
    if (sharedMonitor == this)
        sharedMonitor = nullptr;
}

ClipboardMonitor &ClipboardMonitor::shared()
{
    Q_ASSERT(sharedMonitor);
    return *sharedMonitor;
}

void ClipboardMonitor::setShared(ClipboardMonitor *monitor) { sharedMonitor = monitor; }

void ClipboardMonitor::startMonitoring()
{
    if (m_isMonitoring)
        return;
    m_isMonitoring = true;

    QPointer<ClipboardMonitor> self(this);
    m_hotkeys.onCopyOrCut = [self] {
        if (!self)
            return;
        QTimer::singleShot(self->m_options.copyCheckDelay, self.data(), [self] {
            if (self)
                self->checkForChange(QStringLiteral("copy/cut"));
        });
    };
    m_pasteboard.setChangeListener([this] { pasteboardChanged(); });
    // A poll where every change is reported anyway would only wake an idle application.
    if (m_pasteboard.reportsEveryChange()) {
        debugLog("📋 ClipboardMonitor started (pasteboard change reports)");
        return;
    }
    startFallbackTimer();
    debugLog("📋 ClipboardMonitor started (pasteboard change reports + 5s fallback poll)");
}

void ClipboardMonitor::startFallbackTimer()
{
    delete m_fallbackTimer;
    m_fallbackTimer = new QTimer(this);
    m_fallbackTimer->setInterval(m_options.pollInterval);
    // A coarse timer gives the poll the leeway it may take.
    m_fallbackTimer->setTimerType(Qt::CoarseTimer);
    connect(m_fallbackTimer, &QTimer::timeout, this, [this] { checkForChange(QStringLiteral("fallback")); });
    m_fallbackTimer->start();
}

void ClipboardMonitor::pasteboardChanged()
{
    const qint64 count = m_pasteboard.changeCount();
    if (count == m_lastChangeCount)
        return;
    if (!m_pasteboard.lastChangeIsOurs()) {
        // Someone else's change: the same path a copy or cut takes.
        m_hotkeys.reportCopyOrCut();
        return;
    }
    // Ours: a change of someone else's that came before it and was not looked at yet is noticed
    // now; ours itself only moves the count.
    if (count > m_lastChangeCount + 1) {
        m_lastChangeTime = m_options.now();
        debugLog("📋 Clipboard changed (detected via our write) at",
                 QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    }
    m_lastChangeCount = count;
}

void ClipboardMonitor::checkForChange([[maybe_unused]] const QString &source)
{
    const qint64 count = m_pasteboard.changeCount();
    if (count == m_lastChangeCount)
        return;
    // Exactly one change since the last look, and it was ours: no time.
    const bool onlyOurs = count == m_lastChangeCount + 1 && m_pasteboard.lastChangeIsOurs();
    m_lastChangeCount = count;
    if (onlyOurs)
        return;
    m_lastChangeTime = m_options.now();
    debugLog("📋 Clipboard changed (detected via", source, ") at",
             QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
}

bool ClipboardMonitor::isClipboardRecent()
{
    checkForChange(QStringLiteral("on-demand"));
    if (!m_lastChangeTime)
        return false;
    const auto elapsed = m_options.now() - *m_lastChangeTime;
    const bool recent = elapsed <= recentWindow;
    debugLog("📋 Clipboard recency:",
             QString::number(std::chrono::duration<double>(elapsed).count(), 'f', 1) + QStringLiteral("s"),
             "(threshold 10s) ->", recent);
    return recent;
}

} // namespace quill
