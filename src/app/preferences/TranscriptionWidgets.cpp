/*
 * Paints the Transcription tab's small widgets with palette-derived colours and hand-drawn vector
 * symbols. `paintTranscriptionSymbol` is the one drawing routine: `DrawnSymbolView`, `RatingView`
 * and `transcriptionSymbolIcon` pass it a box and a colour, and it scales each shape to the box's
 * shorter side. `TranscriptionColors` picks a lighter or darker variant by whether the window
 * colour counts as dark. Labels holding a derived colour, `SecondaryLabel` and `BadgeLabel`,
 * recompute it on palette changes. `GroupedSection` stacks a headline over a `GroupBox` and puts
 * `RowDivider` lines between added rows.
 */
#include "app/preferences/TranscriptionWidgets.h"

#include <QBasicTimer>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <cmath>

namespace quill {

namespace {

// A window colour with lightness 0.3 counts as dark; at exactly 0.5 it counts as light.
bool isDark(const QPalette &palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

// Multiplies the existing alpha rather than replacing it: alpha 0.5 with 0.6 gives 0.3.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

} // namespace

namespace TranscriptionColors {
QColor secondary(const QPalette &palette) { return withAlpha(palette.color(QPalette::WindowText), 0.6); }
QColor accent(const QPalette &palette) { return palette.color(QPalette::Highlight); }
// Fixed RGB pairs chosen by `isDark`; `orange` has one value for both themes.
QColor green(const QPalette &palette) { return isDark(palette) ? QColor(48, 209, 88) : QColor(40, 160, 70); }
QColor orange() { return QColor(255, 149, 0); }
QColor red(const QPalette &palette) { return isDark(palette) ? QColor(255, 105, 97) : QColor(215, 40, 40); }
QColor blue(const QPalette &palette) { return isDark(palette) ? QColor(10, 132, 255) : QColor(0, 110, 230); }
} // namespace TranscriptionColors

QFont headlineFont(const QFont &base)
{
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont captionFont(const QFont &base)
{
    QFont font = base;
    // 85% of the base point size: 12 pt becomes 10.2 pt.
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

QFont calloutFont(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.95);
    return font;
}

// Both roles are set, so labels and buttons alike take the colour; writing the palette sends the
// widget a PaletteChange.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

namespace {
// Keeps a label's secondary colour in step with the application's palette.
class SecondaryLabel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void changeEvent(QEvent *event) override
    {
        // `setTextColor` inside this handler sends another PaletteChange; `m_applying` lets that
        // nested event pass without recursing. The colour comes from the parent's palette when
        // there is one, because this label's own WindowText is already the faded colour and fading
        // it again would take 0.6 down to 0.36.
        if (event->type() == QEvent::PaletteChange && !m_applying) {
            m_applying = true;
            setTextColor(this, TranscriptionColors::secondary(parentWidget() ? parentWidget()->palette() : palette()));
            m_applying = false;
        }
        QLabel::changeEvent(event);
    }

private:
    bool m_applying = false;
};
} // namespace

QLabel *secondaryCaption(const QString &text, QWidget *parent)
{
    auto *label = new SecondaryLabel(text, parent);
    label->setFont(captionFont(label->font()));
    // At this point the label's palette is still the inherited one, so the colour is faded only
    // once.
    setTextColor(label, TranscriptionColors::secondary(label->palette()));
    return label;
}

void paintTranscriptionSymbol(QPainter &painter, TranscriptionSymbol symbol, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Draws in a square of the shorter side, centred in the box: a 40×20 box gives a 20×20 square
    // spanning x = 10 to 30.
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    const QPointF c = r.center();
    // Cut-out strokes are always white, whatever the symbol's colour.
    const QColor cutOut(255, 255, 255);
    switch (symbol) {
    case TranscriptionSymbol::checkmarkCircleFill: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // Inset by 4% on each side so the antialiased edge stays inside the box.
        painter.drawEllipse(r.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
        QPen pen(cutOut, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(r.left() + s * 0.29, r.top() + s * 0.52);
        tick.lineTo(r.left() + s * 0.44, r.top() + s * 0.67);
        tick.lineTo(r.left() + s * 0.72, r.top() + s * 0.36);
        painter.drawPath(tick);
        break;
    }
    case TranscriptionSymbol::circle:
        painter.setPen(QPen(color, s * 0.08));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(r.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
        break;
    case TranscriptionSymbol::exclamationmarkTriangleFill: {
        QPainterPath triangle;
        triangle.moveTo(c.x(), r.top() + s * 0.08);
        triangle.lineTo(r.right() - s * 0.04, r.bottom() - s * 0.1);
        triangle.lineTo(r.left() + s * 0.04, r.bottom() - s * 0.1);
        triangle.closeSubpath();
        painter.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(color);
        painter.drawPath(triangle);
        painter.setPen(QPen(cutOut, s * 0.1, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(c.x(), r.top() + s * 0.38), QPointF(c.x(), r.top() + s * 0.6));
        painter.drawPoint(QPointF(c.x(), r.top() + s * 0.75));
        break;
    }
    case TranscriptionSymbol::wifi: {
        painter.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        const QPointF base(c.x(), r.bottom() - s * 0.15);
        for (int i = 1; i <= 3; ++i) {
            const double radius = s * 0.23 * i;
            // Qt arc angles are in sixteenths of a degree: the arc starts at 45° and spans 90°,
            // the upper quarter. Radii are 0.23, 0.46 and 0.69 of s; with s = 20, that gives 4.6,
            // 9.2 and 13.8 pixels around the dot.
            painter.drawArc(QRectF(base.x() - radius, base.y() - radius, radius * 2, radius * 2), 45 * 16, 90 * 16);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(base, s * 0.08, s * 0.08);
        break;
    }
    case TranscriptionSymbol::trash: {
        painter.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(r.left() + s * 0.15, r.top() + s * 0.24),
                         QPointF(r.right() - s * 0.15, r.top() + s * 0.24));
        painter.drawLine(QPointF(c.x() - s * 0.12, r.top() + s * 0.12), QPointF(c.x() + s * 0.12, r.top() + s * 0.12));
        QPainterPath can;
        can.moveTo(r.left() + s * 0.24, r.top() + s * 0.3);
        can.lineTo(r.left() + s * 0.3, r.bottom() - s * 0.1);
        can.lineTo(r.right() - s * 0.3, r.bottom() - s * 0.1);
        can.lineTo(r.right() - s * 0.24, r.top() + s * 0.3);
        painter.drawPath(can);
        painter.drawLine(QPointF(c.x(), r.top() + s * 0.42), QPointF(c.x(), r.bottom() - s * 0.22));
        break;
    }
    case TranscriptionSymbol::hareFill: {
        // A running hare: body, head, two ears, a tail.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(r.left() + s * 0.12, r.top() + s * 0.45, s * 0.55, s * 0.35));
        painter.drawEllipse(QRectF(r.left() + s * 0.58, r.top() + s * 0.36, s * 0.3, s * 0.26));
        // `save`/`restore` keeps the ear transform from moving the tail below. The second rotation
        // adds to the first, so the second ear sits at −25 + 18 = −7°.
        painter.save();
        painter.translate(r.left() + s * 0.68, r.top() + s * 0.4);
        painter.rotate(-25);
        painter.drawEllipse(QRectF(-s * 0.06, -s * 0.34, s * 0.12, s * 0.36));
        painter.rotate(18);
        painter.drawEllipse(QRectF(s * 0.02, -s * 0.32, s * 0.11, s * 0.34));
        painter.restore();
        painter.drawEllipse(QPointF(r.left() + s * 0.1, r.top() + s * 0.55), s * 0.08, s * 0.08);
        break;
    }
    case TranscriptionSymbol::target:
        painter.setPen(QPen(color, s * 0.09));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(c, s * 0.42, s * 0.42);
        painter.drawEllipse(c, s * 0.25, s * 0.25);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(c, s * 0.09, s * 0.09);
        break;
    }
    painter.restore();
}

QIcon transcriptionSymbolIcon(TranscriptionSymbol symbol, const QColor &color, int size)
{
    QIcon icon;
    // Paints 1× and 2× pixmaps, each marked with its device pixel ratio, so the icon can pick the
    // sharp one on high-density screens; size 16 gives 16- and 32-pixel images.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintTranscriptionSymbol(painter, symbol, QRectF(0, 0, size * scale, size * scale), color);
        // The painter is ended before the pixmap is copied into the icon.
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

DrawnSymbolView::DrawnSymbolView(TranscriptionSymbol symbol, QColor color, int size, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(std::move(color))
{
    setFixedSize(size, size);
    // Clicks pass through to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DrawnSymbolView::setSymbol(TranscriptionSymbol symbol, const QColor &color)
{
    // An unchanged symbol and colour cause no repaint.
    if (symbol == m_symbol && color == m_color)
        return;
    m_symbol = symbol;
    m_color = color;
    update();
}

void DrawnSymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintTranscriptionSymbol(painter, m_symbol, QRectF(rect()), m_color);
}

SpinnerView::SpinnerView(int size, QWidget *parent)
    : QWidget(parent)
    , m_timer(std::make_unique<QBasicTimer>())
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

SpinnerView::~SpinnerView() = default;

void SpinnerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const QPointF c = r.center();
    // Half the shorter side, less half a pixel, so round caps at 90% of it stay within the widget.
    const double outer = std::min(r.width(), r.height()) / 2 - 0.5;
    const QColor base = palette().color(QPalette::WindowText);
    constexpr int spokes = 8;
    for (int i = 0; i < spokes; ++i) {
        // Angle 0 points up, and with y growing downward the spokes run clockwise.
        const double angle = (i * 360.0 / spokes) * M_PI / 180.0;
        // The spoke at `m_step` has age 0 and alpha 0.9; each later spoke is older, down to age 7
        // at alpha 0.2875. With `m_step` 2, spoke 1 is the faintest.
        const int age = (i - m_step + spokes) % spokes;
        QColor color = base;
        color.setAlphaF(0.2 + 0.7 * (1.0 - double(age) / spokes));
        // Spoke width is 22% of the radius, but never under 1.5 pixels.
        painter.setPen(QPen(color, std::max(1.5, outer * 0.22), Qt::SolidLine, Qt::RoundCap));
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(c + direction * outer * 0.45, c + direction * outer * 0.9);
    }
}

void SpinnerView::timerEvent(QTimerEvent *event)
{
    // Other timers go to the base class.
    if (event->timerId() != m_timer->timerId())
        return QWidget::timerEvent(event);
    // Wraps at 8, matching the spoke count in `paintEvent`.
    m_step = (m_step + 1) % 8;
    update();
}

void SpinnerView::showEvent(QShowEvent *event)
{
    // Started on show and stopped on hide, so a hidden spinner gets no ticks; starting again
    // restarts the running timer.
    m_timer->start(100, this);
    QWidget::showEvent(event);
}

void SpinnerView::hideEvent(QHideEvent *event)
{
    m_timer->stop();
    QWidget::hideEvent(event);
}

BadgeLabel::BadgeLabel(Kind kind, QWidget *parent)
    : QLabel(kind == Kind::recommended ? QStringLiteral("Recommended") : QStringLiteral("Active"), parent)
    , m_kind(kind)
{
    setFont(captionFont(font()));
    setContentsMargins(6, 2, 6, 2);
    // The badge keeps the size of its text and margins instead of stretching with the row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    applyColors();
}

// Recommended uses green, active uses window text. The palette is written only when the colour
// differs, since each write sends a PaletteChange.
void BadgeLabel::applyColors()
{
    const QColor text
        = m_kind == Kind::recommended ? TranscriptionColors::green(palette()) : palette().color(QPalette::WindowText);
    if (palette().color(QPalette::WindowText) != text)
        setTextColor(this, text);
}

void BadgeLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // Only the recommended badge follows palette changes. An active badge never has its own text
    // colour set, so it keeps inheriting.
    if (event->type() == QEvent::PaletteChange && m_kind == Kind::recommended) {
        // The parent's palette decides light or dark; only the text colour is ours.
        const QPalette inherited = parentWidget() ? parentWidget()->palette() : palette();
        const QColor text = TranscriptionColors::green(inherited);
        // On the nested PaletteChange from `setTextColor`, the colour now matches, so the chain
        // stops after one round.
        if (palette().color(QPalette::WindowText) != text)
            setTextColor(this, text);
    }
}

void BadgeLabel::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = m_kind == Kind::recommended ? TranscriptionColors::green(palette())
                                                        : TranscriptionColors::accent(palette());
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(tint, 0.2));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }
    QLabel::paintEvent(event);
}

RatingView::RatingView(Kind kind, int lit, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_lit(lit)
{
    QFont small = font();
    // Rating text is 72% of the widget's font.
    small.setPointSizeF(font().pointSizeF() * 0.72);
    setFont(small);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor RatingView::color() const
{
    return m_kind == Kind::speed ? TranscriptionColors::green(palette()) : TranscriptionColors::blue(palette());
}

QString RatingView::word() const { return m_kind == Kind::speed ? QStringLiteral("Speed") : QStringLiteral("Quality"); }

namespace {
constexpr int ratingGap = 2;
constexpr int ratingDot = 4;
} // namespace

// The width covers the symbol (font height − 2), a gap, five dots with four gaps between, a gap
// and the word. With font height 12 this is 10 + 2 + 20 + 8 + 2 = 42 pixels plus the word's
// advance.
QSize RatingView::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int symbol = metrics.height() - 2;
    const int width
        = symbol + ratingGap + 5 * ratingDot + 4 * ratingGap + ratingGap + metrics.horizontalAdvance(word());
    return {width, metrics.height()};
}

void RatingView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font());
    const int symbol = metrics.height() - 2;
    const double middle = height() / 2.0;
    int x = 0;
    paintTranscriptionSymbol(painter,
                             m_kind == Kind::speed ? TranscriptionSymbol::hareFill : TranscriptionSymbol::target,
                             QRectF(x, middle - symbol / 2.0, symbol, symbol), color());
    // The loop below adds a gap after every dot, including the last, which matches the gap before
    // the word in `sizeHint`.
    x += symbol + ratingGap;
    // Unlit dots are a theme-independent grey at 30% opacity.
    QColor off(128, 128, 128);
    off.setAlphaF(0.3);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        // The first `m_lit` dots are coloured: 3 lights three, any value ≤ 0 lights none, and ≥ 5
        // lights all.
        painter.setBrush(i < m_lit ? color() : off);
        painter.drawEllipse(QRectF(x, middle - ratingDot / 2.0, ratingDot, ratingDot));
        x += ratingDot + ratingGap;
    }
    painter.setPen(color());
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, word());
}

namespace {
// The rounded box of a grouped section, a shade off the window's colour.
class GroupBox : public QFrame
{
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette &p = palette();
        const bool dark = isDark(p);
        const QColor window = p.color(QPalette::Window);
        // The `lighter` factor is a percentage: 125% in dark themes, only 106% in light ones.
        const QColor fill = dark ? window.lighter(125) : window.lighter(106);
        painter.setPen(QPen(withAlpha(p.color(QPalette::WindowText), dark ? 0.16 : 0.12), 1));
        painter.setBrush(fill);
        // A half-pixel inset puts the 1-pixel outline on whole pixels instead of blurring it
        // across two.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    }
};

class RowDivider : public QWidget
{
public:
    explicit RowDivider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withAlpha(palette().color(QPalette::WindowText), 0.1));
    }
};
} // namespace

GroupedSection::GroupedSection(const QString &header, QWidget *parent)
    : QWidget(parent)
    , m_header(new QLabel(header, this))
    , m_box(new GroupBox(this))
    , m_rows(new QVBoxLayout(m_box))
{
    m_header->setFont(headlineFont(m_header->font()));
    m_header->setObjectName(QStringLiteral("sectionHeader"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_header);
    layout->addWidget(m_box);
    m_rows->setContentsMargins(10, 4, 10, 4);
    m_rows->setSpacing(0);
}

void GroupedSection::addRow(QWidget *row, bool divided)
{
    // The first row never gets a line above it; dividers count in `count()` like rows do.
    if (divided && m_rows->count() > 0)
        m_rows->addWidget(new RowDivider(m_box));
    m_rows->addWidget(row);
}

} // namespace quill
