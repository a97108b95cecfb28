// Whether the clipboard changed recently, for the "recent_only" clipboard context. Only the
// change count is looked at, never the contents. A change is noticed shortly after the pasteboard
// reports someone else's change (X11 can't watch copy and cut without taking the keys), by a
// poll, and when recency is asked; our own pastes and restores move the count without a time.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace quill {

class HotkeyManager;
class Pasteboard;

class ClipboardMonitor : public QObject
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The monotonic clock; tests move their own.
    using Now = std::function<TimePoint()>;

    static constexpr std::chrono::milliseconds pollInterval {5000};
    static constexpr std::chrono::milliseconds copyCheckDelay {100};
    static constexpr std::chrono::milliseconds recentWindow {10000};

    struct Options
    {
        Now now = [] { return std::chrono::steady_clock::now(); };
        std::chrono::milliseconds pollInterval = ClipboardMonitor::pollInterval;
        std::chrono::milliseconds copyCheckDelay = ClipboardMonitor::copyCheckDelay;
    };

    // Reads the pasteboard's change count now: what is there already is never recent.
    ClipboardMonitor(Pasteboard &pasteboard, HotkeyManager &hotkeys, Options options, QObject *parent = nullptr);
    ClipboardMonitor(Pasteboard &pasteboard, HotkeyManager &hotkeys, QObject *parent = nullptr);
    ~ClipboardMonitor() override;

    // The instance the application installed.
    static ClipboardMonitor &shared();
    static void setShared(ClipboardMonitor *monitor);

    // Once: later calls do nothing. Installs the copy/cut reaction on the hotkey manager, listens
    // to the pasteboard's changes and starts the poll, which runs for the life of the process
    // (none where the pasteboard reports every change).
    virtual void startMonitoring();
    virtual void startFallbackTimer();
    // Notes a change of the count; `source` names how it was noticed (for the diagnostics).
    virtual void checkForChange(const QString &source);
    // A change noticed within the last 10 s (inclusive), checking for one first.
    virtual bool isClipboardRecent();

    qint64 lastChangeCount() const { return m_lastChangeCount; }
    std::optional<TimePoint> lastChangeTime() const { return m_lastChangeTime; }
    bool isMonitoring() const { return m_isMonitoring; }
    QTimer *fallbackTimer() const { return m_fallbackTimer; }

private:
    void pasteboardChanged();

    Pasteboard &m_pasteboard;
    HotkeyManager &m_hotkeys;
    Options m_options;
    qint64 m_lastChangeCount = 0;
    std::optional<TimePoint> m_lastChangeTime;
    QTimer *m_fallbackTimer = nullptr; // a child of ours
    bool m_isMonitoring = false;
};

} // namespace quill
