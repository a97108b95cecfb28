/*
 * Draws a borderless button whose label is a tinted SVG symbol, a text, or both, centred side by
 * side in its padded rectangle. labelSize measures symbol, gap, text and padding, and sizeHint
 * takes the largest of that over the current text and every text to fit, so relabelling keeps the
 * size. Colours are functions of the palette, called at each paint, and the foreground is dimmed
 * when the button is disabled or held down.
 */
#include "hud/HudButton.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>

namespace quill {

namespace {
constexpr int symbolTextGap = 4;
}

QPixmap hudSymbol(const QString &name, int pixelSize, const QColor &color, qreal devicePixelRatio)
{
    const QIcon icon(QStringLiteral(":/hud/%1.svg").arg(name));
    QPixmap pixmap = icon.pixmap(QSize(pixelSize, pixelSize), devicePixelRatio);
    // Without a pixmap there is nothing to tint, so it goes back as is.
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    // SourceIn keeps each pixel's alpha and takes the fill's colour, so the symbol's shape stays
    // and every visible pixel becomes `color`.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(), pixmap.size()), color);
    return pixmap;
}

HudButton::HudButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setLabelFont(12, QFont::Medium);
}

void HudButton::setSymbol(const QString &name, int symbolSize)
{
    m_symbol = name;
    m_symbolSize = symbolSize;
    updateGeometry();
    update();
}

void HudButton::setLabelFont(int pixelSize, QFont::Weight weight)
{
    QFont labelFont = font();
    labelFont.setPixelSize(pixelSize);
    labelFont.setWeight(weight);
    setFont(labelFont);
    updateGeometry();
}

void HudButton::setTextsToFit(const QStringList &texts)
{
    m_textsToFit = texts;
    updateGeometry();
}

QSize HudButton::labelSize(const QString &label) const
{
    const QFontMetrics metrics(font());
    int width = 0;
    int height = 0;
    if (!m_symbol.isEmpty()) {
        width += m_symbolSize;
        height = m_symbolSize;
    }
    if (!label.isEmpty()) {
        // The gap only separates a symbol from a text: an 11 px symbol and a 30 px text give 11 +
        // 4 + 30 = 45, a text alone 30.
        width += (width > 0 ? symbolTextGap : 0) + metrics.horizontalAdvance(label);
        height = std::max(height, metrics.height());
    }
    return QSize(width + m_padding.left() + m_padding.right(), height + m_padding.top() + m_padding.bottom());
}

QSize HudButton::sizeHint() const
{
    QSize size = labelSize(text());
    for (const QString &other : m_textsToFit)
        size = size.expandedTo(labelSize(other));
    return size;
}

void HudButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor foreground = m_foreground ? m_foreground(palette()) : palette().color(QPalette::ButtonText);
    // Dimmed from its own colour, clearly so in both appearances.
    if (!isEnabled())
        foreground.setAlphaF(foreground.alphaF() * 0.45f);
    else if (isDown())
        foreground.setAlphaF(foreground.alphaF() * 0.6f);
    if (m_background) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
        painter.fillPath(shape, m_background(palette()));
    }
    const QRect content = rect().marginsRemoved(m_padding);
    // The label without padding, so its width centres symbol and text as one group in the content
    // rectangle.
    const QSize hint = labelSize(text()).shrunkBy(m_padding);
    int x = content.x() + (content.width() - hint.width()) / 2;
    if (!m_symbol.isEmpty()) {
        const QPixmap symbolPixmap = hudSymbol(m_symbol, m_symbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPoint(x, content.y() + (content.height() - m_symbolSize) / 2), symbolPixmap);
        x += m_symbolSize + symbolTextGap;
    }
    if (!text().isEmpty()) {
        painter.setPen(foreground);
        painter.setFont(font());
        painter.drawText(QRect(x, content.y(), content.right() - x + 1, content.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

} // namespace quill
