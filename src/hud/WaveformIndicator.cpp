/*
 * A live level meter that draws a row of rounded bars. A new level, or the widget being shown,
 * draws fresh random factors in refill(), which hands off to retarget(). The first time the widget
 * has a height, retarget() places every bar straight at its target. After that it starts a 16 ms
 * timer, and on each tick every bar's spring moves towards the height barHeight() gives for the
 * current level and widget height. The timer stops once all bars have settled, and paintEvent()
 * draws each spring's position, centred horizontally and vertically.
 */
#include "hud/WaveformIndicator.h"

#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quill {

namespace {
constexpr int frameMs = 16;
constexpr double response = 0.15;
constexpr double dampingFraction = 0.7;
} // namespace

// m_bars is sized from m_barCount, so m_barCount must stay declared before m_bars. A negative
// count becomes zero bars.
WaveformIndicator::WaveformIndicator(int barCount, QWidget *parent)
    : QWidget(parent)
    , m_barCount(std::max(0, barCount))
    , m_bars(m_barCount)
{
    // Clicks pass through to whatever lies beneath the meter.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize WaveformIndicator::sizeHint() const
{
    // With 5 bars the hint is 5*4 + 4*3 = 32 wide and 28 tall; with 0 bars it is 0 wide.
    return QSize(m_barCount * barWidth + std::max(0, m_barCount - 1) * barSpacing, 28);
}

void WaveformIndicator::setColorRole(std::function<QColor(const QPalette &)> color)
{
    m_color = std::move(color);
    update();
}

void WaveformIndicator::setAudioLevel(float level)
{
    // An identical level returns early, so the bars keep their current factors.
    if (level == m_audioLevel)
        return;
    m_audioLevel = level;
    // Every new level jitters the bars anew.
    refill();
}

void WaveformIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refill();
}

void WaveformIndicator::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    retarget();
}

void WaveformIndicator::refill()
{
    m_variations.clear();
    m_variations.reserve(m_barCount);
    for (int i = 0; i < m_barCount; ++i) {
        // generateDouble() yields values in [0, 1), so each factor lies between 0.6 and just under
        // 1.4.
        const double unit = m_random ? m_random() : QRandomGenerator::global()->generateDouble();
        m_variations.append(0.6 + unit * 0.8);
    }
    retarget();
}

void WaveformIndicator::retarget()
{
    // Until a non-zero height has been seen, every call snaps the bars straight to their targets
    // instead of animating.
    if (!m_placed) {
        // The first heights are taken as they are: a meter that appears starts at its level.
        for (int i = 0; i < m_barCount; ++i)
            m_bars[i].position = barHeight(i, height());
        m_placed = height() > 0;
        update();
        return;
    }
    // Each tick reads the targets afresh, so a timer that is already running needs no restart.
    if (!m_timer.isActive())
        m_timer.start(frameMs, this);
}

double WaveformIndicator::barHeight(int index, double maxHeight) const
{
    return barHeight(m_audioLevel, m_variations, index, maxHeight);
}

double WaveformIndicator::barHeight(float audioLevel, const QList<double> &variations, int index, double maxHeight)
{
    // An index with no drawn factor, such as one used before the first refill, uses a neutral
    // factor of 1.0.
    const double variation = index >= 0 && index < variations.size() ? variations[index] : 1.0;
    // Compared as the level's own 32-bit type: a level of exactly 0.03 counts.
    const double level = audioLevel < float(silenceFloor) ? 0.0 : double(audioLevel);
    // The exponent lifts quiet levels. With maxHeight 28, level 0.1 and factor 1: 0.1^0.4 ≈ 0.398,
    // then 0.398*28*0.85 + 4.2 ≈ 13.7.
    const double shaped = std::pow(level, 0.4);
    const double minimum = 0.15 * maxHeight;
    const double height = shaped * variation * maxHeight * 0.85 + minimum;
    // A factor up to 1.4 at level 1 gives 1.19 times maxHeight plus the minimum, which is capped
    // here. A silent meter rests at 15% of the height.
    return std::max(std::min(height, maxHeight), minimum);
}

QList<double> WaveformIndicator::displayedHeights() const
{
    QList<double> heights;
    for (const Spring &bar : m_bars)
        heights.append(bar.position);
    return heights;
}

WaveformIndicator::Spring WaveformIndicator::springStep(Spring spring, double target, double seconds)
{
    // ω ≈ 41.9 rad/s, which gives a stiffness of about 1755 and a damping of about 58.6.
    const double omega = 2 * std::numbers::pi / response;
    const double stiffness = omega * omega;
    const double damping = 2 * dampingFraction * omega;
    // Semi-implicit Euler in small steps: stable for the spring's stiffness.
    const int steps = std::max(1, int(std::ceil(seconds / 0.002)));
    const double dt = seconds / steps;
    for (int i = 0; i < steps; ++i) {
        const double acceleration = -stiffness * (spring.position - target) - damping * spring.velocity;
        spring.velocity += acceleration * dt;
        spring.position += spring.velocity * dt;
    }
    // Snapping to the exact target with zero velocity lets timerEvent() see every bar as settled
    // and stop.
    if (isSettled(spring, target))
        spring = {target, 0};
    return spring;
}

bool WaveformIndicator::isSettled(const Spring &spring, double target)
{
    return std::abs(spring.position - target) < 0.01 && std::abs(spring.velocity) < 0.1;
}

void WaveformIndicator::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    bool settled = true;
    for (int i = 0; i < m_barCount; ++i) {
        // Because the target is recomputed on every tick, a resize or a new level mid-animation
        // redirects the bars.
        const double target = barHeight(i, height());
        m_bars[i] = springStep(m_bars[i], target, frameMs / 1000.0);
        settled = settled && isSettled(m_bars[i], target);
    }
    // The final update() still repaints the settled frame after the timer stops.
    if (settled)
        m_timer.stop();
    update();
}

void WaveformIndicator::paintEvent(QPaintEvent *)
{
    if (m_barCount == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = m_color ? m_color(palette()) : palette().color(QPalette::Highlight);
    // The chosen colour, or the palette's Highlight colour by default, is drawn at 85% of its own
    // opacity.
    color.setAlphaF(color.alphaF() * 0.85f);
    const int total = m_barCount * barWidth + (m_barCount - 1) * barSpacing;
    // When the bars are wider than the widget, x starts negative and the bars are clipped equally
    // on both sides.
    double x = (width() - total) / 2.0;
    for (const Spring &bar : std::as_const(m_bars)) {
        // A spring can overshoot past the widget's height or below zero, so the drawn height is
        // clamped.
        const double barHeightNow = std::clamp(bar.position, 0.0, double(height()));
        QPainterPath path;
        path.addRoundedRect(QRectF(x, (height() - barHeightNow) / 2.0, barWidth, barHeightNow), 1.5, 1.5);
        painter.fillPath(path, color);
        x += barWidth + barSpacing;
    }
}

} // namespace quill
