/*
 * Lays the text out with QTextLayout at a given width, keeps at most m_maximumLines lines with the
 * last one elided, and caches the lines for the last width asked. heightForWidth, sizeHint and
 * paintEvent all read those same lines, so the height a layout reserves matches what is drawn.
 * setText, setMaximumLines and a font change clear the cache and call updateGeometry so that
 * layouts ask again.
 */
#include "app/preferences/LineLimitedLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace quill {

namespace {
// What sizeHint() offers before a layout gives a width: about a line of a form.
constexpr int preferredWidth = 420;
} // namespace

LineLimitedLabel::LineLimitedLabel(QWidget *parent)
    : QWidget(parent)
{
    // Height-for-width, so layouts ask heightForWidth for the wrapped height instead of trusting
    // sizeHint alone.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Clears the cache: the width may stay the same, and linesFor would otherwise return the old
    // text's lines.
    m_cachedWidth = -1;
    updateGeometry();
    update();
}

void LineLimitedLabel::setMaximumLines(int lines)
{
    if (lines == m_maximumLines)
        return;
    m_maximumLines = lines;
    m_cachedWidth = -1;
    updateGeometry();
    update();
}

void LineLimitedLabel::setColor(PaletteColor color)
{
    m_color = std::move(color);
    update();
}

QStringList LineLimitedLabel::linesFor(int width) const
{
    // Clamped before the cache check: a widget not yet laid out has width 0 and still gets lines.
    width = std::max(width, 1);
    if (width == m_cachedWidth)
        return m_cachedLines;
    QString text = m_text;
    // One character for one, so the layout's offsets still index text; QTextLayout breaks lines at
    // U+2028.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    qsizetype cutAt = -1;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a maximum of 3, two lines are kept as laid out and the third line's start becomes
        // cutAt.
        if (m_maximumLines > 0 && lines.size() == m_maximumLines - 1) {
            // The last line allowed: what follows, if anything, goes into its ellipsis.
            cutAt = line.textStart();
            break;
        }
        QString piece = text.mid(line.textStart(), line.textLength());
        while (piece.endsWith(QChar::LineSeparator))
            piece.chop(1);
        lines.append(piece);
    }
    layout.endLayout();
    if (cutAt >= 0) {
        const QString rest = text.mid(cutAt);
        const QString firstLine = rest.section(QChar::LineSeparator, 0, 0);
        // For a, b and c on three hard lines with a maximum of 2, rest starts at b: firstLine is
        // b, and the c after it makes more true, so b… is shown.
        const bool more = !QStringView(rest).mid(firstLine.size()).trimmed().isEmpty();
        // A hard break ends the line; the ellipsis says that more text follows.
        QString shown = firstLine;
        if (more)
            shown += QChar(0x2026);
        // elidedText cuts a last line wider than the widget, so it never runs onto a further line.
        lines.append(QFontMetrics(font()).elidedText(shown, Qt::ElideRight, width));
    }
    // Empty text still counts as one line, so the label keeps one line's height.
    if (lines.isEmpty())
        lines.append(QString());
    m_cachedWidth = width;
    m_cachedLines = lines;
    return lines;
}

int LineLimitedLabel::heightForWidth(int width) const
{
    return int(linesFor(width).size()) * fontMetrics().lineSpacing();
}

QSize LineLimitedLabel::sizeHint() const
{
    // Only the first hard line counts, plus one pixel, capped at preferredWidth; heightForWidth
    // then gives the height at that width.
    const int natural = fontMetrics().horizontalAdvance(m_text.section(QLatin1Char('\n'), 0, 0)) + 1;
    const int width = std::min(natural, preferredWidth);
    return QSize(width, heightForWidth(width));
}

QSize LineLimitedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().lineSpacing()); }

void LineLimitedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color ? m_color(palette()) : palette().color(QPalette::WindowText));
    const int lineHeight = fontMetrics().lineSpacing();
    int y = 0;
    for (const QString &line : linesFor(width())) {
        painter.drawText(QRect(0, y, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += lineHeight;
    }
}

void LineLimitedLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_cachedWidth = -1;
        updateGeometry();
    }
}

} // namespace quill
