#include "hud/DictationHUDWindow.h"

#include "hud/FloatingWindow.h"
#include "hud/HudAnimation.h"
#include "hud/ToastManager.h"
#include "platform/InputRegion.h"
#include "platform/KeyboardHook.h"
#include "platform/Permissions.h"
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

    HudPanel()
        : QWidget(nullptr, floatingWindowFlags)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setObjectName(QStringLiteral("dictationHUD"));
        setWindowTitle(QStringLiteral("Dictation"));
        prepareFloatingWindow(this, FloatingWindowRole::notification);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        if (onResize)
            onResize();
    }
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

    connect(m_frameAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { applyGeometry(value.toRect()); });
    connect(m_fade, &QPropertyAnimation::finished, this, &DictationHUDWindow::finishHide);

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
    if (m_services.toasts)
        m_services.toasts->keepClearOf([this] { return shownCard(); });
    // The panel widens and narrows around its centre, in one step with the card's new width:
    // until the card is drawn anew, what the panel showed stays where it was on the screen.
    if (m_services.inputRegion)
        m_services.inputRegion->keepContentCentredOnResize(m_panel->windowHandle());
    // Without synthetic input no global shortcut works: an error's hint must not promise one.
    if (!m_services.actions.shortcutsWork && m_services.viewModel.permissions) {
        m_services.actions.shortcutsWork
            = [permissions = m_services.viewModel.permissions] { return permissions->isAccessibilityTrusted(); };
    }
    setupView();
}

DictationHUDWindow::~DictationHUDWindow()
{
    if (m_services.toasts)
        m_services.toasts->keepClearOf({});
    stopEscapeGrab();
    delete m_view;
}

void DictationHUDWindow::setupView()
{
    delete m_view;
    m_view = new DictationHUDView(*m_viewModel, m_services.actions, m_panel.get());
    m_view->resize(m_panel->size());
    m_view->setAvailableCardHeight(m_panel->height() - DictationHUDView::margin - bottomMargin);
    m_view->setEscapeCloses(m_escapeGrabbed);
    m_view->show();
    connect(m_view, &DictationHUDView::cardHeightChanged, this, &DictationHUDWindow::ensureFits);
    // Without a compositor the window is the card's outline: it follows the card.
    connect(m_view, &DictationHUDView::cardHeightChanged, this, &DictationHUDWindow::updateShape);
    connect(m_view, &DictationHUDView::cardHeightChanged, this, &DictationHUDWindow::placeToasts);
    connect(m_view, &DictationHUDView::popoverGeometryChanged, this, &DictationHUDWindow::placeToasts);
    // On the next turn: a dismissal resets the card just before it hides, and a hiding card
    // stays as it was shown.
    connect(m_view, &DictationHUDView::cardWidthChanged, this, &DictationHUDWindow::fitWidth, Qt::QueuedConnection);
    updateShape();
}

QRect DictationHUDWindow::shownCard() const
{
    if (!m_view || m_hiding || !m_panel->isVisible())
        return {};
    // Where the card ends up once a running resize is done.
    const QRect card = m_view->card()->geometry();
    QRect shown(m_targetFrame.topLeft() + card.topLeft(), QSize(card.width(), m_view->cardHeight()));
    // An open list hangs below the card: a toast over it would take the clicks meant for its rows.
    if (const ExpandedControlsView *controls = m_view->expandedControls()) {
        if (const HudPopover *list = controls->popover(); list && list->isVisible())
            shown = shown.united(list->frameGeometry());
    }
    return shown;
}

void DictationHUDWindow::placeToasts()
{
    if (m_services.toasts)
        m_services.toasts->placeToasts();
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

QRect DictationHUDWindow::widthFitted(const QRect &frame) const
{
    if (!m_view)
        return frame;
    const int width = m_view->card()->width() + 2 * DictationHUDView::margin;
    // Both widths are even: the card keeps its exact place on screen.
    const int centreX2 = 2 * frame.x() + frame.width();
    return QRect((centreX2 - width) / 2, frame.y(), width, frame.height());
}

void DictationHUDWindow::fitWidth()
{
    // A hiding card stays as it was shown; the next show sizes the panel afresh.
    if (m_hiding || !m_panel->isVisible())
        return;
    const QRect current = m_panel->geometry();
    const QRect fittedNow = widthFitted(current);
    if (fittedNow == current)
        return;
    // At once, the running resize included: only heights animate.
    m_targetFrame = QRect(fittedNow.x(), m_targetFrame.y(), fittedNow.width(), m_targetFrame.height());
    if (m_frameAnimation->state() == QAbstractAnimation::Running) {
        const QRect start = m_frameAnimation->startValue().toRect();
        m_frameAnimation->setStartValue(QRect(fittedNow.x(), start.y(), fittedNow.width(), start.height()));
        m_frameAnimation->setEndValue(m_targetFrame);
    }
    applyGeometry(fittedNow);
    placeToasts();
}

bool DictationHUDWindow::isResizing() const { return m_frameAnimation->state() == QAbstractAnimation::Running; }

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
    m_panel->setUpdatesEnabled(true);
    m_frameAnimation->stop();

    if (!m_view)
        setupView();
    QScreen *screen = m_services.screenOf ? m_services.screenOf(target) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QSize size = fitted(QSize(m_view->card()->width() + 2 * DictationHUDView::margin, collapsedSize.height()));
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
    m_panel->show();
    m_panel->raise();
    placeToasts();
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
    // The card keeps what it showed until it is gone: the reset that often comes with a dismissal
    // would otherwise flash "Ready" on a card of another height.
    m_panel->setUpdatesEnabled(false);
    m_fade->stop();
    if (m_services.inputRegion && !m_services.inputRegion->isCompositing()) {
        // Nothing blends the fade: gone at once. The rest waits for the event loop, since the
        // dismissal may come from a click on the view it deletes.
        m_panel->hide();
        QMetaObject::invokeMethod(this, &DictationHUDWindow::finishHide, Qt::QueuedConnection);
        return;
    }
    m_fade->setDuration(hideMs);
    m_fade->setEasingCurve(easeIn());
    m_fade->setStartValue(m_panel->windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void DictationHUDWindow::finishHide()
{
    if (!m_hiding)
        return;
    m_hiding = false;
    m_panel->hide();
    delete m_view;
    m_viewModel->reset();
    m_panel->setUpdatesEnabled(true);
}

void DictationHUDWindow::animateTo(QSize size, int durationMs)
{
    // Top edge and horizontal centre stay; the width is the card's at once, and the panel grows or
    // shrinks downward.
    const QRect current = widthFitted(m_panel->geometry());
    applyGeometry(current);
    const QRect frame(current.topLeft(), QSize(current.width(), size.height()));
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
    placeToasts();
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
    if (m_view)
        m_view->setEscapeCloses(m_escapeGrabbed);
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
