#include "app/shell/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>

namespace quill {

namespace {

// The sizes a tray asks for: XEmbed's 16 to 24, and twice that on scaled screens.
constexpr int symbolSizes[] = {16, 22, 24, 32, 44, 48, 64};

QIcon symbolSource()
{
    // Qt draws a theme's symbolic icon in its file's own colour: tinted below like ours.
    const QString themed = QString::fromLatin1(StatusItem::themeSymbol);
    if (QIcon::hasThemeIcon(themed))
        return QIcon::fromTheme(themed);
    return QIcon(QStringLiteral(":/icons/parlex-tray.svg"));
}

} // namespace

StatusItem::StatusItem(QMenu *menu, std::chrono::milliseconds gracePeriod, QObject *parent)
    : QObject(parent)
    , m_menu(menu)
{
    m_icon = new QSystemTrayIcon(this);
    updateSymbol();
    m_icon->setToolTip(QStringLiteral("Quillbend Parlex"));
    m_icon->setContextMenu(menu);
    // XEmbed trays show the context menu on the right button only; a left click opens it too.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu && !m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    });
    m_icon->show();
    // A new palette (the desktop switched between light and dark) re-tints the symbol.
    qApp->installEventFilter(this);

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

QIcon StatusItem::tinted(const QIcon &symbol, const QColor &color)
{
    QIcon result;
    for (const int size : symbolSizes) {
        QImage image = symbol.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.isNull())
            continue;
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
        painter.end();
        result.addPixmap(QPixmap::fromImage(image));
    }
    return result;
}

bool StatusItem::eventFilter(QObject *watched, QEvent *event)
{
    // Sent to the application and to every widget: the colour check makes the repeats free.
    if (event->type() == QEvent::ApplicationPaletteChange)
        updateSymbol();
    return QObject::eventFilter(watched, event);
}

void StatusItem::updateSymbol()
{
    const QColor color = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    if (color == m_symbolColor && !m_icon->icon().isNull())
        return;
    m_symbolColor = color;
    m_icon->setIcon(tinted(symbolSource(), color));
}

} // namespace quill
