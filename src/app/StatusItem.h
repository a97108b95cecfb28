// The tray icon: made once (Qt decides between StatusNotifierItem and XEmbed when the first
// icon is made), our own microphone, and the menu on either mouse button. When no tray has
// appeared a few seconds after start-up it says so once, since the menu is then out of reach.
#pragma once

#include <QObject>

#include <chrono>

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace quill {

class StatusItem : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds trayGracePeriod {5000};

    explicit StatusItem(QMenu *menu, std::chrono::milliseconds gracePeriod = trayGracePeriod,
                        QObject *parent = nullptr);
    ~StatusItem() override;

    QSystemTrayIcon *icon() const { return m_icon; }
    bool trayAvailable() const;

Q_SIGNALS:
    // No tray within the grace period; emitted at most once.
    void trayMissing();

private:
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
    QTimer *m_watch = nullptr;
};

} // namespace quill
