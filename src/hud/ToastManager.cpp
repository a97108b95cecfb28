#include "hud/ToastManager.h"

#include "hud/FloatingWindow.h"
#include "hud/HudAnimation.h"
#include "hud/HudButton.h"
#include "platform/InputRegion.h"
#include "settings/DebugLog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWindow>

#include <cmath>

namespace quill {

namespace {

constexpr int textPixelSize = 13;
constexpr int chevronSize = 10;
constexpr int chevronGap = 6;
constexpr QMargins pillPadding {16, 10, 16, 10};
// Between a toast and the window it keeps clear of.
constexpr int clearance = 8;

ToastManager *&sharedManager()
{
    static ToastManager *manager = nullptr;
    return manager;
}

QFont messageFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(textPixelSize);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

ToastWindow::ToastWindow(const QString &message, std::function<void()> onTap, InputRegion *inputRegion, QScreen *screen)
    // Without an action every click belongs to the windows beneath.
    : QWidget(nullptr, floatingWindowFlags | (onTap ? Qt::WindowFlags() : Qt::WindowTransparentForInput))
    , m_message(message)
    , m_onTap(std::move(onTap))
    , m_clickable(bool(m_onTap))
    , m_inputRegion(inputRegion)
    , m_fade(new QPropertyAnimation(this, "windowOpacity", this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("toast"));
    setWindowTitle(message);
    prepareFloatingWindow(this, FloatingWindowRole::notification);
    if (m_onTap)
        setCursor(Qt::PointingHandCursor);
    layOutText();
    const int pillHeight = std::max(m_textSize.height(), chevronSize) + pillPadding.top() + pillPadding.bottom();
    setFixedSize(panelSize.width(), std::max(panelSize.height(), pillHeight + 8));
    place(screen, {});
    m_dismissTimer.setSingleShot(true);
    connect(&m_dismissTimer, &QTimer::timeout, this, &ToastWindow::dismiss);
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_dismissing) {
            hide();
            deleteLater();
        }
    });
}

void ToastWindow::layOutText()
{
    const int widest
        = panelSize.width() - pillPadding.left() - pillPadding.right() - (m_clickable ? chevronGap + chevronSize : 0);
    // Measured for this window's own device, as it will be drawn: a metric of another device
    // (hinted, or at another scale) can be a pixel short and push the last word off the line.
    const QFont font(messageFont(this->font()), this);
    const QFontMetricsF metrics(font);
    QTextOption option(Qt::AlignLeft);
    // Words whole where they fit; a word longer than a line breaks rather than going missing.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const auto layOut = [&](const QString &text) {
        m_layout.setText(text);
        m_layout.setFont(font);
        m_layout.setTextOption(option);
        m_layout.beginLayout();
        qreal y = 0;
        while (true) {
            QTextLine line = m_layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(widest);
            line.setPosition(QPointF(0, y));
            y += metrics.lineSpacing();
        }
        m_layout.endLayout();
    };
    layOut(m_message);
    if (m_layout.lineCount() > maxLines) {
        // The lines that fit, the last one ending in "…".
        const QTextLine last = m_layout.lineAt(maxLines - 1);
        const QString kept = m_message.left(last.textStart());
        const QString rest = m_message.mid(last.textStart());
        layOut(kept + metrics.elidedText(rest, Qt::ElideRight, widest));
    }
    qreal width = 0;
    for (int i = 0; i < m_layout.lineCount(); ++i)
        width = std::max(width, m_layout.lineAt(i).naturalTextWidth());
    // Whole pixels around the text, never narrower than it.
    m_textSize = QSize(std::min(int(std::ceil(width)) + 1, widest),
                       m_layout.lineCount() * int(std::ceil(metrics.lineSpacing())));
}

QRectF ToastWindow::textRect() const
{
    const QRect content = pillRect().marginsRemoved(pillPadding);
    return QRectF(content.left(), content.top() + (content.height() - m_textSize.height()) / 2.0, m_textSize.width(),
                  m_textSize.height());
}

QStringList ToastWindow::lines() const
{
    QStringList result;
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        result.append(m_layout.text().mid(line.textStart(), line.textLength()).trimmed());
    }
    return result;
}

void ToastWindow::place(QScreen *screen, const QRect &keepClear)
{
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    QPoint origin(available.x() + available.width() / 2 - width() / 2, available.top() + topOffset);
    const QRect pill = pillRect().translated(origin);
    // Below a window it would cover (the HUD's card), with a gap.
    const int below = keepClear.y() + keepClear.height() + clearance;
    if (keepClear.isValid() && keepClear.left() < pill.right() && pill.left() < keepClear.right() && pill.top() < below)
        origin.ry() += below - pill.top();
    move(origin);
}

QRect ToastWindow::pillRect() const
{
    int width = m_textSize.width() + pillPadding.left() + pillPadding.right();
    if (isClickable())
        width += chevronGap + chevronSize;
    const int height = std::max(m_textSize.height(), chevronSize) + pillPadding.top() + pillPadding.bottom();
    width = std::min(width, panelSize.width());
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

qreal ToastWindow::cornerRadius() const
{
    // A capsule on one line; the same round ends on a longer message.
    const QFontMetrics metrics(messageFont(font()));
    return (metrics.height() + pillPadding.top() + pillPadding.bottom()) / 2.0;
}

void ToastWindow::applyShape()
{
    if (!m_inputRegion)
        return;
    winId();
    QWindow *window = windowHandle();
    if (!window)
        return;
    const qreal ratio = devicePixelRatioF();
    const QRect pill = pillRect();
    const QRect scaled(pill.topLeft() * ratio, pill.size() * ratio);
    // Only the pill of a tappable toast takes clicks; a plain one lets every click through (the
    // window flag alone doesn't empty the input shape on every X server).
    m_inputRegion->setInputRegion(window, m_onTap ? QRegion(scaled) : QRegion());
    // Without a compositor transparent pixels paint black: the window is the pill alone.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(scaled), cornerRadius() * ratio, cornerRadius() * ratio);
    m_inputRegion->setBoundingRegion(window, m_compositing ? QRegion() : QRegion(outline.toFillPolygon().toPolygon()));
}

void ToastWindow::show(double duration)
{
    m_compositing = !m_inputRegion || m_inputRegion->isCompositing();
    applyShape();
    // Without a compositor opacity does nothing: shown and hidden at once.
    setWindowOpacity(m_compositing ? 0.0 : 1.0);
    QWidget::show();
    // Mapping the window can reset its shape: once more now that it is shown.
    applyShape();
    raise();
    if (m_compositing) {
        m_fade->setDuration(fadeMs);
        m_fade->setEasingCurve(easeOut());
        m_fade->setStartValue(0.0);
        m_fade->setEndValue(1.0);
        m_fade->start();
    }
    // Counted from the start of the fade-in.
    m_dismissTimer.start(std::max(0, int(duration * 1000)));
}

void ToastWindow::dismiss()
{
    m_dismissTimer.stop();
    m_dismissing = true;
    if (!m_compositing) {
        m_fade->stop();
        hide();
        deleteLater();
        return;
    }
    m_fade->stop();
    m_fade->setDuration(fadeMs);
    m_fade->setEasingCurve(easeIn());
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void ToastWindow::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_onTap || m_dismissing)
        return;
    // Once: the action goes with the toast.
    const std::function<void()> action = std::exchange(m_onTap, nullptr);
    dismiss();
    action();
}

void ToastWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = pillRect();
    const qreal radius = cornerRadius();
    painter.setPen(Qt::NoPen);
    if (m_compositing) {
        // A soft shadow 4 px down: black at 0.2 in all, spread over 8 px.
        for (int step = 8; step >= 1; --step) {
            QPainterPath ring;
            ring.addRoundedRect(pill.translated(0, 4).adjusted(-step, -step, step, step), radius + step, radius + step);
            painter.fillPath(ring, QColor(0, 0, 0, int(255 * 0.2 / 8)));
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);
    painter.fillPath(shape, QColor(0, 0, 0, int(255 * 0.75)));

    const QRectF content = pill.marginsRemoved(pillPadding.toMarginsF());
    painter.setPen(Qt::white);
    m_layout.draw(&painter, textRect().topLeft());
    if (m_clickable) {
        QColor chevron(Qt::white);
        chevron.setAlphaF(0.7f);
        const QPixmap symbol = hudSymbol(QStringLiteral("chevron.right"), chevronSize, chevron, devicePixelRatioF());
        painter.drawPixmap(QPointF(content.right() - chevronSize, content.center().y() - chevronSize / 2.0), symbol);
    }
}

ToastManager::ToastManager(ToastServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

ToastManager::~ToastManager()
{
    for (const QPointer<ToastWindow> &window : std::as_const(m_windows))
        delete window.data();
    if (sharedManager() == this)
        sharedManager() = nullptr;
}

ToastManager &ToastManager::shared()
{
    Q_ASSERT_X(sharedManager(), "ToastManager::shared", "installed at start-up");
    return *sharedManager();
}

void ToastManager::setShared(ToastManager *manager) { sharedManager() = manager; }

void ToastManager::keepClearOf(std::function<QRect()> area)
{
    m_keepClear = std::move(area);
    placeToasts();
}

QRect ToastManager::keepClearArea(QScreen *screen) const
{
    const QRect area = m_keepClear ? m_keepClear() : QRect();
    return screen && area.intersects(screen->geometry()) ? area : QRect();
}

void ToastManager::placeToasts()
{
    if (!m_currentToast || m_currentToast->isDismissing())
        return;
    QScreen *screen = m_currentToast->screen();
    m_currentToast->place(screen, keepClearArea(screen));
}

void ToastManager::show(const QString &message, std::function<void()> onTap, double duration)
{
    if (m_currentToast)
        m_currentToast->dismiss();
    m_windows.removeAll(nullptr);
    QScreen *screen = m_services.screen ? m_services.screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The old one finishes its fade-out on its own, beside the new one's fade-in.
    auto *window = new ToastWindow(message, std::move(onTap), m_services.inputRegion, screen);
    window->place(screen, keepClearArea(screen));
    m_windows.append(window);
    m_currentToast = window;
    window->show(duration);
    debugLog("🍞 Toast: " + message);
}

} // namespace quill
