#include "app/StatusItem.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace quill {

StatusItem::StatusItem(QMenu *menu, std::chrono::milliseconds gracePeriod, QObject *parent)
    : QObject(parent)
    , m_menu(menu)
{
    m_icon = new QSystemTrayIcon(QIcon(QStringLiteral(":/icons/parlex-tray.svg")), this);
    m_icon->setToolTip(QStringLiteral("Quillbend Parlex"));
    m_icon->setContextMenu(menu);
    // XEmbed trays show the context menu on the right button only; a left click opens it too.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu && !m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    });
    m_icon->show();

    // The tray may start after us; Qt embeds the icon once it does. Only its absence after
    // the grace period is worth a word.
    m_watch = new QTimer(this);
    m_watch->setSingleShot(true);
    m_watch->setInterval(gracePeriod);
    connect(m_watch, &QTimer::timeout, this, [this] {
        if (!trayAvailable())
            Q_EMIT trayMissing();
    });
    m_watch->start();
}

StatusItem::~StatusItem() = default;

bool StatusItem::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

} // namespace quill
