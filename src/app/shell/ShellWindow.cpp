#include "app/shell/ShellWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace quill {

ShellWindow::ShellWindow(const QString &title, QSize size, bool minimizable, QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(title);
    setFixedSize(size);
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (minimizable)
        flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void ShellWindow::closeEvent(QCloseEvent *event)
{
    // Hidden, never deleted: the next request shows the same window as the user left it.
    Q_EMIT closing();
    QWidget::closeEvent(event);
}

} // namespace quill
