// The tray icon: made once (Qt decides between StatusNotifierItem and XEmbed when the first
// icon is made), a microphone drawn in the panel's foreground, and the menu on either mouse
// button. When no tray has appeared a few seconds after start-up it says so once, since the menu
// is then out of reach.
#pragma once

#include <QColor>
#include <QIcon>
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
    // The icon theme's symbol, when the theme has it.
    static constexpr const char *themeSymbol = "audio-input-microphone-symbolic";

    explicit StatusItem(QMenu *menu, std::chrono::milliseconds gracePeriod = trayGracePeriod,
                        QObject *parent = nullptr);
    ~StatusItem() override;

    QSystemTrayIcon *icon() const { return m_icon; }
    bool trayAvailable() const;
    // The colour the symbol is drawn in now: the palette's window text.
    QColor symbolColor() const { return m_symbolColor; }

    // Every opaque pixel of the symbol in one colour, its edges' coverage kept.
    static QIcon tinted(const QIcon &symbol, const QColor &color);

Q_SIGNALS:
    // No tray within the grace period; emitted at most once.
    void trayMissing();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateSymbol();

    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
    QTimer *m_watch = nullptr;
    QColor m_symbolColor;
};

} // namespace quill
