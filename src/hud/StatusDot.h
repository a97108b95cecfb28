// The status row's dot: an 8-px circle that breathes (full to half opacity and back, 0.8 s each
// way) while its pulse is on.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

class QSequentialAnimationGroup;

namespace quill {

class StatusDot : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)

public:
    static constexpr int pulseHalfPeriodMs = 800;

    explicit StatusDot(QWidget *parent = nullptr);

    // Resolved at paint time (the adaptive colours follow the appearance).
    void setColorRole(std::function<QColor(const QPalette &)> color);
    QColor color() const;
    void setPulsing(bool active);
    bool isPulsing() const { return m_pulsing; }
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

    QSize sizeHint() const override { return QSize(8, 8); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void startPulse();

    std::function<QColor(const QPalette &)> m_color;
    bool m_pulsing = false;
    qreal m_opacity = 1;
    QPointer<QSequentialAnimationGroup> m_pulse;
};

} // namespace quill
