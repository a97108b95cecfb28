/*
 * Draws a History badge and works out its sizes. The widget fills a rounded rectangle with the
 * secondary colour at 10 % opacity, puts the symbol at the left edge centred vertically, and fits
 * the label into the space left over. Both size hints add up the padding, the symbol, the gap and
 * the label's advance. historyFont scales a base point size by points / 13, so 13 gives the base
 * size itself.
 */
#include "app/preferences/history/MetadataTag.h"

#include "app/preferences/PreferencesWidgets.h"
#include "hud/HudButton.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quill {

namespace {
constexpr int symbolSize = 9;
constexpr int gap = 3;
constexpr QMargins padding {6, 2, 6, 2};
} // namespace

QFont historyFont(const QFont &base, qreal points, QFont::Weight weight)
{
    QFont font = base;
    // pointSizeF() is -1 for a font set in pixels, so 10 points is used as the base then. For
    // example, a 10-point base asked for 10 gives 10 × 10 / 13 ≈ 7.7 points.
    const qreal basePoints = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    font.setPointSizeF(basePoints * points / 13);
    font.setWeight(weight);
    return font;
}

MetadataTag::MetadataTag(const QString &label, const QString &icon, QWidget *parent)
    : QWidget(parent)
    , m_label(label)
    , m_icon(icon)
{
    setFont(historyFont(font(), 10));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setToolTip(label);
}

QSize MetadataTag::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // A pixel to spare: the advance is rounded, and the painted text must not be cut for it.
    return QSize(padding.left() + symbolSize + gap + metrics.horizontalAdvance(m_label) + 1 + padding.right(),
                 padding.top() + std::max(symbolSize, metrics.height()) + padding.bottom());
}

QSize MetadataTag::minimumSizeHint() const
{
    const QSize full = sizeHint();
    // The least width still shows one wide letter and an ellipsis. std::min keeps a short label
    // from asking for more than its full width.
    const int least
        = padding.left() + symbolSize + gap + fontMetrics().horizontalAdvance(QStringLiteral("W…")) + padding.right();
    return QSize(std::min(full.width(), least), full.height());
}

void MetadataTag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor secondary = secondaryColor(palette());
    QColor fill = secondary;
    fill.setAlphaF(0.1f);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(outline, fill);
    const QRect content = rect().marginsRemoved(padding);
    painter.drawPixmap(content.x(), content.y() + (content.height() - symbolSize) / 2,
                       hudSymbol(m_icon, symbolSize, secondary, devicePixelRatioF()));
    painter.setPen(secondary);
    const int x = content.x() + symbolSize + gap;
    // QRect::right() is inclusive, hence the + 1. For example, at width 100 the content spans x 6
    // to 93, the text starts at 6 + 9 + 3 = 18, and room is 93 − 18 + 1 = 76.
    const int room = content.right() - x + 1;
    painter.drawText(QRect(x, content.y(), room, content.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(m_label, Qt::ElideRight, room));
}

} // namespace quill
