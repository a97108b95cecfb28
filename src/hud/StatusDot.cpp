/*
 * Paints a dot filled with a palette-resolved colour at its own opacity property, and pulses that
 * property with a looping two-step animation. setPulsing only records the wish while the dot is
 * hidden; showEvent starts the animation then, and turning the pulse off deletes it and restores
 * full opacity.
 */
#include "hud/StatusDot.h"

#include "hud/HudAnimation.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

namespace quill {

StatusDot::StatusDot(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(8, 8);
    // Clicks pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusDot::setColorRole(std::function<QColor(const QPalette &)> color)
{
    m_color = std::move(color);
    update();
}

QColor StatusDot::color() const { return m_color ? m_color(palette()) : QColor(); }

void StatusDot::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void StatusDot::setPulsing(bool active)
{
    if (active == m_pulsing)
        return;
    m_pulsing = active;
    if (!active) {
        if (m_pulse)
            m_pulse->stop();
        // m_pulse is a QPointer, so it reads null after the delete and showEvent can start a new
        // pulse.
        delete m_pulse;
        setOpacity(1);
        return;
    }
    if (isVisible())
        startPulse();
}

void StatusDot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_pulsing && !m_pulse)
        startPulse();
}

void StatusDot::startPulse()
{
    auto *pulse = new QSequentialAnimationGroup(this);
    for (const auto &[from, to] : {std::pair {1.0, 0.5}, std::pair {0.5, 1.0}}) {
        auto *half = new QPropertyAnimation(this, "opacity", pulse);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setDuration(pulseHalfPeriodMs);
        half->setEasingCurve(easeInEaseOut());
        pulse->addAnimation(half);
    }
    // -1 loops until stopped; each cycle is 1.6 s, 1 → 0.5 → 1.
    pulse->setLoopCount(-1);
    m_pulse = pulse;
    pulse->start();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    painter.drawEllipse(QRectF(rect()));
}

} // namespace quill
