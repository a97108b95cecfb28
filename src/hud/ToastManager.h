// Short notices: a dark pill with a line of white text near the top of the screen the user works
// on, faded in and out, optionally clickable. One at a time; they never take the focus.
#pragma once

#include "dictation/ToastPresenter.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include <functional>

class QPropertyAnimation;
class QScreen;

namespace quill {

class InputRegion;

// One notice's window; made by ToastManager only, shown once, deleted after its fade-out.
class ToastWindow final : public QWidget
{
    Q_OBJECT

public:
    static constexpr QSize panelSize {300, 44};
    static constexpr int fadeMs = 150;
    // The panel's top edge below the top of the available area.
    static constexpr int topOffset = 56;
    // A longer message ends its last line with "…".
    static constexpr int maxLines = 4;

    ToastWindow(const QString &message, std::function<void()> onTap, InputRegion *inputRegion, QScreen *screen);

    QString message() const { return m_message; }
    bool isClickable() const { return m_clickable; }
    bool isDismissing() const { return m_dismissing; }
    bool hasShadow() const { return m_compositing; }
    // The pill inside the panel, in the panel's coordinates.
    QRect pillRect() const;
    // Where the message's lines are drawn, in the panel's coordinates.
    QRectF textRect() const;
    // The lines drawn, in order: the whole message unless it needed more than maxLines.
    QStringList lines() const;
    // Near the top of the screen's available area, below `keepClear` (global) where the pill
    // would cover it.
    void place(QScreen *screen, const QRect &keepClear);

    void show(double duration);
    void dismiss();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void applyShape();
    qreal cornerRadius() const;

    void layOutText();

    QString m_message;
    // Laid out once, and drawn as laid out: the size measured is the size drawn.
    QTextLayout m_layout;
    QSize m_textSize;
    std::function<void()> m_onTap;
    bool m_clickable;
    InputRegion *m_inputRegion;
    QPropertyAnimation *m_fade;
    QTimer m_dismissTimer;
    bool m_compositing = true;
    bool m_dismissing = false;
};

struct ToastServices
{
    // Clickable pill, clipping without a compositor; none: the whole panel takes clicks.
    InputRegion *inputRegion = nullptr;
    // The screen of the window in front; none or null: the primary screen.
    std::function<QScreen *()> screen;
};

class ToastManager final : public QObject, public ToastPresenter
{
    Q_OBJECT

public:
    explicit ToastManager(ToastServices services = {}, QObject *parent = nullptr);
    ~ToastManager() override;

    // The instance the application installed.
    static ToastManager &shared();
    static void setShared(ToastManager *manager);

    void show(const QString &message, std::function<void()> onTap, double duration) override;

    // The last toast shown, until the next replaces it or it is gone.
    ToastWindow *currentToast() const { return m_currentToast; }

    // A window toasts must not cover (global; invalid while it isn't shown), and the call to make
    // whenever it moves, grows, shows or hides.
    void keepClearOf(std::function<QRect()> area);
    void placeToasts();

private:
    QRect keepClearArea(QScreen *screen) const;

    ToastServices m_services;
    std::function<QRect()> m_keepClear;
    QPointer<ToastWindow> m_currentToast;
    // Every toast still alive, those fading out included.
    QList<QPointer<ToastWindow>> m_windows;
};

} // namespace quill
