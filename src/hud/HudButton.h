// The HUD's plain button: a label (a symbol, a text or both) that is its whole hit area, with an
// optional rounded background. Takes no keyboard focus, so the target keeps it.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QStringList>

#include <functional>

namespace quill {

class HudButton : public QAbstractButton
{
    Q_OBJECT

public:
    // Colours come from the palette at paint time.
    using ColorRole = std::function<QColor(const QPalette &)>;

    explicit HudButton(QWidget *parent = nullptr);

    // A symbol of ":/hud/<name>.svg", drawn `symbolSize` pixels high.
    void setSymbol(const QString &name, int symbolSize);
    QString symbol() const { return m_symbol; }
    void setLabelFont(int pixelSize, QFont::Weight weight);
    void setForeground(ColorRole color) { m_foreground = std::move(color); }
    void setBackground(ColorRole color) { m_background = std::move(color); }
    void setPadding(const QMargins &padding) { m_padding = padding; }
    void setCornerRadius(qreal radius) { m_cornerRadius = radius; }
    // Every text the button will show: it takes the size of the longest, so that a changing
    // label never moves it or its neighbours under the pointer. The label stays centred.
    void setTextsToFit(const QStringList &texts);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The size of the label with `text`, padding included.
    QSize labelSize(const QString &text) const;

    QStringList m_textsToFit;
    QString m_symbol;
    int m_symbolSize = 12;
    ColorRole m_foreground;
    ColorRole m_background;
    QMargins m_padding;
    qreal m_cornerRadius = 6;
};

// A symbol of the HUD tinted with a colour.
QPixmap hudSymbol(const QString &name, int pixelSize, const QColor &color, qreal devicePixelRatio);

} // namespace quill
