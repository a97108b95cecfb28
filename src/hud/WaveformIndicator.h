// The live level meter of the status row: thin bars whose heights follow the microphone level,
// each with its own random factor (redrawn at every new level), springing to their heights.
#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QList>
#include <QWidget>

#include <functional>

namespace quill {

class WaveformIndicator : public QWidget
{
    Q_OBJECT

public:
    static constexpr int barWidth = 4;
    static constexpr int barSpacing = 3;
    static constexpr double silenceFloor = 0.03;

    struct Spring
    {
        double position = 0;
        double velocity = 0;
    };

    explicit WaveformIndicator(int barCount, QWidget *parent = nullptr);

    void setAudioLevel(float level);
    float audioLevel() const { return m_audioLevel; }
    void setColorRole(std::function<QColor(const QPalette &)> color);
    int barCount() const { return m_barCount; }
    const QList<double> &variations() const { return m_variations; }
    // For tests: the factors the next refill draws are replaced by this source.
    void setRandomSource(std::function<double()> uniform0to1) { m_random = std::move(uniform0to1); }

    double barHeight(int index, double maxHeight) const;
    static double barHeight(float audioLevel, const QList<double> &variations, int index, double maxHeight);
    // The heights the bars are drawn at now.
    QList<double> displayedHeights() const;
    bool isAnimating() const { return m_timer.isActive(); }

    // One step of the bars' spring (response 0.15 s, damping 0.7) towards the target.
    static Spring springStep(Spring spring, double target, double seconds);
    static bool isSettled(const Spring &spring, double target);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refill();
    void retarget();

    int m_barCount;
    float m_audioLevel = 0;
    QList<double> m_variations;
    QList<Spring> m_bars;
    std::function<QColor(const QPalette &)> m_color;
    std::function<double()> m_random;
    QBasicTimer m_timer;
    bool m_placed = false;
};

} // namespace quill
