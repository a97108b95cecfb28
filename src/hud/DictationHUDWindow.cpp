#include "hud/DictationHUDWindow.h"

#include "hud/HudAnimation.h"
#include "platform/InputRegion.h"
#include "platform/KeyboardHook.h"
#include "platform/WindowListHints.h"
#include "settings/DebugLog.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVariantAnimation>
#include <QWidget>
#include <QWindow>

namespace quill {

namespace {

// The panel itself: translucent, never focused, above other windows, keeps its shape in step.
class HudPanel final : public QWidget
{
public:
    std::function<void()> onResize;
    // Once after each show, when the window manager has put the panel on screen.
    std::function<void()> onShownOnScreen;

    HudPanel()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        // A window that never becomes active shows tooltips only when it asks for them.
        setAttribute(Qt::WA_AlwaysShowToolTips);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("dictationHUD"));
        setWindowTitle(QStringLiteral("Dictation"));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        if (onResize)
            onResize();
    }

    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (QWindow *window = windowHandle()) {
            window->removeEventFilter(this);
            window->installEventFilter(this);
        }
        m_awaitingScreen = true;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && watched == windowHandle() && m_awaitingScreen
            && windowHandle()->isExposed()) {
            m_awaitingScreen = false;
            if (onShownOnScreen)
                onShownOnScreen();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    bool m_awaitingScreen = false;
};

} // namespace

DictationHUDWindow::DictationHUDWindow(DictationHUDWindowServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_panel(std::make_unique<HudPanel>())
    , m_viewModel(new DictationHUDViewModel(m_services.viewModel, this))
    , m_frameAnimation(new QVariantAnimation(this))
    , m_fade(new QPropertyAnimation(m_panel.get(), "windowOpacity", this))
{
    m_panel->resize(collapsedSize);
    m_targetFrame = m_panel->geometry();
    static_cast<HudPanel *>(m_panel.get())->onResize = [this] {
        if (m_view)
            m_view->resize(m_panel->size());
        updateShape();
    };
    // A window manager that withdrew the panel only after this show dropped the hints it carried.
    static_cast<HudPanel *>(m_panel.get())->onShownOnScreen = [this] {
        if (m_services.windowListHints)
            m_services.windowListHints->skipTaskbarAndPager(m_panel->windowHandle());
    };

    connect(m_frameAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { applyGeometry(value.toRect()); });
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (!m_hiding)
            return;
        m_hiding = false;
        m_panel->hide();
        delete m_view;
        m_viewModel->reset();
    });

    const QPointer<DictationHUDWindow> self(this);
    m_viewModel->onDismiss = [self] {
        if (self)
            self->hide();
    };
    m_viewModel->onExpand = [self] {
        if (self)
            self->expand();
    };
    m_viewModel->onCollapse = [self] {
        if (self)
            self->collapse();
    };
    m_viewModel->onTransitionToPreview = [self] {
        if (self)
            self->transitionToPreview();
    };
    // Leaving the preview returns to the collapsed size, whatever came before.
    m_viewModel->onTransitionFromPreview = [self] {
        if (self)
            self->collapse();
    };

    if (m_services.keyboardHook) {
        // The cancel runs on a later turn of the event loop, never inside the key report.
        connect(m_services.keyboardHook, &KeyboardHook::escapePressed, this, [this] {
            if (m_escapeGrabbed)
                QMetaObject::invokeMethod(this, &DictationHUDWindow::handleEscapeKey, Qt::QueuedConnection);
        });
    }
    setupView();
}

DictationHUDWindow::~DictationHUDWindow()
{
    stopEscapeGrab();
    delete m_view;
}

void DictationHUDWindow::setupView()
{
    delete m_view;
    m_view = new DictationHUDView(*m_viewModel, m_services.actions, m_panel.get());
    m_view->resize(m_panel->size());
    m_view->setAvailableCardHeight(m_panel->height() - DictationHUDView::margin - bottomMargin);
    m_view->show();
    connect(m_view, &DictationHUDView::cardHeightChanged, this, &DictationHUDWindow::ensureFits);
    updateShape();
}

void DictationHUDWindow::ensureFits()
{
    // A card that needs more room than its size grows the panel downward.
    const QSize needed = fitted(m_targetFrame.size());
    if (needed.height() <= m_targetFrame.height())
        return;
    m_targetFrame.setHeight(needed.height());
    if (m_frameAnimation->state() == QAbstractAnimation::Running)
        m_frameAnimation->setEndValue(m_targetFrame);
    else
        applyGeometry(m_targetFrame);
}

QSize DictationHUDWindow::fitted(QSize size) const
{
    if (!m_view)
        return size;
    const int needed = m_view->cardHeight() + DictationHUDView::margin + bottomMargin;
    return QSize(size.width(), std::max(size.height(), needed));
}

void DictationHUDWindow::applyGeometry(const QRect &frame)
{
    m_panel->setGeometry(frame);
    if (m_view)
        m_view->setAvailableCardHeight(frame.height() - DictationHUDView::margin - bottomMargin);
}

void DictationHUDWindow::showFor(const std::optional<RunningApplication> &target)
{
    debugLog("🎤 Showing dictation HUD...");
    m_viewModel->setTarget(target);

    // A hide still fading out ends here: its completion must not undo this show.
    m_fade->stop();
    m_hiding = false;
    m_frameAnimation->stop();

    if (!m_view)
        setupView();
    QScreen *screen = m_services.screenOf ? m_services.screenOf(target) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QSize size = fitted(collapsedSize);
    QRect frame;
    if (screen) {
        const QRect available = screen->availableGeometry();
        // The card, 16 px inside the panel, begins 12 px below the top of the available area.
        frame = QRect(QPoint(available.x() + available.width() / 2 - size.width() / 2, available.top() - 4), size);
    } else {
        frame = QRect(m_panel->pos(), size);
    }
    m_targetFrame = frame;
    applyGeometry(frame);

    m_panel->setWindowOpacity(0);
    if (m_services.windowListHints && !m_panel->isVisible()) {
        m_panel->winId(); // the native window the hints go on
        m_services.windowListHints->skipTaskbarAndPager(m_panel->windowHandle());
    }
    m_panel->show();
    m_panel->raise();
    startEscapeGrab();
    m_fade->setDuration(showMs);
    m_fade->setEasingCurve(easeOut());
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void DictationHUDWindow::hide()
{
    debugLog("🎤 Hiding dictation HUD...");
    // Escape is the application's again at once, during the fade too.
    stopEscapeGrab();
    if (m_view)
        m_view->closePopovers();
    m_hiding = true;
    m_fade->stop();
    m_fade->setDuration(hideMs);
    m_fade->setEasingCurve(easeIn());
    m_fade->setStartValue(m_panel->windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void DictationHUDWindow::animateTo(QSize size, int durationMs)
{
    const QRect current = m_panel->geometry();
    // Top edge and horizontal centre stay; the panel grows downward and to both sides.
    const int centreX2 = 2 * current.x() + current.width(); // twice the centre, exact
    const QRect frame(QPoint((centreX2 - size.width()) / 2, current.top()), size);
    m_targetFrame = frame;
    if (m_view)
        m_view->setAvailableCardHeight(size.height() - DictationHUDView::margin - bottomMargin);
    // The state that asked for this size may still be changing: fit the card once it has.
    QMetaObject::invokeMethod(this, &DictationHUDWindow::ensureFits, Qt::QueuedConnection);
    m_frameAnimation->stop();
    m_frameAnimation->setDuration(durationMs);
    m_frameAnimation->setEasingCurve(easeInEaseOut());
    m_frameAnimation->setStartValue(current);
    m_frameAnimation->setEndValue(frame);
    m_frameAnimation->start();
}

void DictationHUDWindow::expand() { animateTo(expandedSize, resizeMs); }

void DictationHUDWindow::collapse() { animateTo(collapsedSize, resizeMs); }

void DictationHUDWindow::transitionToPreview() { animateTo(previewSize, previewMs); }

void DictationHUDWindow::updateShape()
{
    InputRegion *shape = m_services.inputRegion;
    QWindow *window = m_panel->windowHandle();
    if (!shape || !window || !m_view)
        return;
    const qreal ratio = m_panel->devicePixelRatioF();
    QRect card = m_view->card()->geometry();
    card = QRect((card.topLeft() * ratio), (card.size() * ratio));
    // Only the card takes clicks; those on the shadow margin reach the window beneath.
    shape->setInputRegion(window, QRegion(card));
    const bool compositing = shape->isCompositing();
    // Without a compositor the transparent margin would show black: clip to the card's rounded
    // outline, no shadow.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(card), 12 * ratio, 12 * ratio);
    shape->setBoundingRegion(window, compositing ? QRegion() : QRegion(outline.toFillPolygon().toPolygon()));
    m_view->setShadowVisible(compositing);
}

void DictationHUDWindow::startEscapeGrab()
{
    stopEscapeGrab();
    if (!m_services.keyboardHook)
        return;
    m_escapeGrabbed = m_services.keyboardHook->grabEscape();
    if (!m_escapeGrabbed)
        debugLog("⚠️ Escape is held by another program: the HUD works without it");
}

void DictationHUDWindow::stopEscapeGrab()
{
    if (!m_escapeGrabbed)
        return;
    m_escapeGrabbed = false;
    if (m_services.keyboardHook)
        m_services.keyboardHook->ungrabEscape();
}

void DictationHUDWindow::handleEscapeKey() { m_viewModel->cancelDictation(); }

} // namespace quill
