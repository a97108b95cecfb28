/*
 * Shared pieces for the preference pages: colour arithmetic that picks a readable secondary text
 * colour, the painted SymbolButton and SymbolView, builders for labels, radio groups and form
 * sections, and a filter that keeps unfocused value controls from taking wheel turns.
 * secondaryColor is the centre of the colour code: it blends with over, measures with
 * contrastRatio, and keepSecondaryTextReadable puts its result into the placeholder role that
 * secondaryLabel draws with. FocusedWheelGuard watches the whole application but acts only on
 * widgets under its root.
 */
#include "app/preferences/PreferencesWidgets.h"

#include "hud/HudButton.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QRadioButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quill {

namespace {
constexpr int symbolTitleGap = 6;
constexpr float disabledOpacity = 0.45f;
} // namespace

namespace {

// Linearises one 8-bit sRGB channel for the WCAG relative-luminance formula: 0 gives 0, 255 gives
// 1.
double channel(double value)
{
    value /= 255.0;
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The colour as drawn over an opaque background.
QColor over(const QColor &top, const QColor &bottom)
{
    // Straight alpha blend; the result is opaque and the bottom colour's own alpha is ignored.
    const double alpha = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * alpha + bottom.redF() * (1 - alpha)),
                            float(top.greenF() * alpha + bottom.greenF() * (1 - alpha)),
                            float(top.blueF() * alpha + bottom.blueF() * (1 - alpha)));
}

} // namespace

double relativeLuminance(const QColor &color)
{
    // White gives 1.0 and black 0; green weighs most.
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

double contrastRatio(const QColor &first, const QColor &second)
{
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // Between 1 and 21 whatever the argument order: white on black is 1.05 / 0.05 = 21, any colour
    // on itself is 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor secondaryColor(const QPalette &palette)
{
    // Always from the active group: a theme's placeholder or disabled colours are often made for
    // another background (a dark palette with a light theme's placeholder reads at 1.2:1).
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    QColor base = palette.color(QPalette::Active, QPalette::Base);
    // A translucent field colour is judged as it shows over the window.
    if (base.alpha() < 255)
        base = over(base, window);
    // A palette set only in part can keep a light field colour under a dark window: then the
    // window's colour is the one to read on.
    constexpr double middle = 0.18;
    // When exactly one of the two lies above 0.18, say a white field of luminance 1.0 on a window
    // of 0.02, the field is replaced by the window colour.
    if ((relativeLuminance(base) > middle) != (relativeLuminance(window) > middle))
        base = window;
    const QColor text = over(palette.color(QPalette::Active, QPalette::WindowText), base);
    const auto readable = [&](const QColor &color) {
        // The worse of the two ratios must reach secondaryTextContrast, so the colour reads both
        // in fields and on the window.
        return std::min(contrastRatio(color, base), contrastRatio(color, window)) >= secondaryTextContrast;
    };
    const QColor placeholder = over(palette.color(QPalette::Active, QPalette::PlaceholderText), base);
    // The theme's own placeholder wins whenever it is readable.
    if (readable(placeholder))
        return placeholder;
    // Else from the text colour toward the background, as far as it stays readable on both.
    QColor chosen = text;
    // Steps of 5% up to 95%; the loop keeps the last mix that passed and stops at the first that
    // fails, so if even 5% fails the full text colour is returned.
    for (int step = 1; step < 20; ++step) {
        const double toward = step / 20.0;
        const QColor mixed = QColor::fromRgbF(float(text.redF() + (base.redF() - text.redF()) * toward),
                                              float(text.greenF() + (base.greenF() - text.greenF()) * toward),
                                              float(text.blueF() + (base.blueF() - text.blueF()) * toward));
        if (!readable(mixed))
            break;
        chosen = mixed;
    }
    return chosen;
}

void keepSecondaryTextReadable(QWidget *widget)
{
    QPalette palette = widget->palette();
    const QColor secondary = secondaryColor(palette);
    bool already = true;
    // Every colour group gets the active group's choice, so active, inactive and disabled states
    // all draw the same secondary colour.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        already = already && palette.color(group, QPalette::PlaceholderText) == secondary;
        palette.setColor(group, QPalette::PlaceholderText, secondary);
    }
    // setPalette only when some group differed, so a repeated call leaves an unchanged palette
    // alone.
    if (!already)
        widget->setPalette(palette);
}

QColor accentColor(const QPalette &palette) { return palette.color(QPalette::Highlight); }

SymbolButton::SymbolButton(const QString &symbol, const QString &title, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
{
    setText(title);
    // Focus by Tab only, so a click does not take the focus and draw the focus frame.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void SymbolButton::setSymbolSize(int size)
{
    m_symbolSize = size;
    updateGeometry();
}

void SymbolButton::setPadding(const QMargins &padding)
{
    m_padding = padding;
    updateGeometry();
}

int SymbolButton::contentWidth() const
{
    int width = m_symbol.isEmpty() ? 0 : m_symbolSize;
    if (!text().isEmpty())
        width += (width > 0 ? symbolTitleGap : 0) + fontMetrics().horizontalAdvance(text());
    // With a 14-pixel symbol, a 40-pixel title and padding 2 on each side: 14 + 6 + 40 + 4 = 64.
    return width + m_padding.left() + m_padding.right();
}

QSize SymbolButton::sizeHint() const
{
    // The taller of symbol and font height, each counting only when present, plus the vertical
    // padding.
    const int height = std::max(m_symbol.isEmpty() ? 0 : m_symbolSize, text().isEmpty() ? 0 : fontMetrics().height());
    return QSize(contentWidth(), height + m_padding.top() + m_padding.bottom());
}

// Layouts that honour the minimum hint never make it narrower than its content.
QSize SymbolButton::minimumSizeHint() const { return sizeHint(); }

void SymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_background)
        painter.fillRect(rect(), m_background(palette()));
    QColor foreground = m_foreground ? m_foreground(palette()) : palette().color(QPalette::ButtonText);
    // Dimmed from its own colour: a palette's disabled text can be nearly as bright as a
    // secondary symbol (dark palettes often are), and the button would look as if it still worked.
    if (!isEnabled())
        foreground.setAlphaF(foreground.alphaF() * disabledOpacity);
    // Pressed keeps 60% of the alpha, multiplied with the disabled factor when both apply.
    if (isDown())
        foreground.setAlphaF(foreground.alphaF() * 0.6f);
    const QRect content = rect().marginsRemoved(m_padding);
    const int needed = contentWidth() - m_padding.left() - m_padding.right();
    // Centred with 100 pixels of content and 64 needed, x starts 18 pixels in; content wider than
    // the button starts at the left edge.
    int x = m_centered ? content.x() + std::max(0, (content.width() - needed) / 2) : content.x();
    const auto drawSymbol = [&] {
        const QPixmap symbol = hudSymbol(m_symbol, m_symbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPoint(x, content.y() + (content.height() - m_symbolSize) / 2), symbol);
        // Advances past the symbol and a gap, ready for a title after a leading symbol.
        x += m_symbolSize + symbolTitleGap;
    };
    if (!m_symbol.isEmpty() && !m_trailing)
        drawSymbol();
    if (!text().isEmpty()) {
        painter.setPen(foreground);
        const int width = fontMetrics().horizontalAdvance(text());
        // The title's rectangle stops at the content's right edge, so a title too wide is cut at
        // the padding.
        painter.drawText(QRect(x, content.y(), std::min(width, content.right() - x + 1), content.height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
        // In trailing mode the symbol sits half a gap, 3 pixels, after the title.
        x += width + (m_trailing ? symbolTitleGap / 2 : 0);
    }
    if (!m_symbol.isEmpty() && m_trailing)
        drawSymbol();
    if (hasFocus()) {
        QColor focus = accentColor(palette());
        painter.setPen(QPen(focus, 1));
        // A 1-pixel accent frame just inside the widget's edge.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

SymbolButton *linkButton(const QString &title, const QString &trailingSymbol, QWidget *parent)
{
    auto *button = new SymbolButton(trailingSymbol, title, parent);
    button->setSymbolTrailing(true);
    button->setSymbolSize(10);
    // The link colour is read at paint time from the current palette.
    button->setForeground([](const QPalette &palette) { return palette.color(QPalette::Link); });
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

RadioGroup::RadioGroup(const QString &title, const QStringList &choices, QWidget *parent)
    : QWidget(parent)
    , m_group(new QButtonGroup(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(title, this);
    row->addWidget(label, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    for (qsizetype i = 0; i < choices.size(); ++i) {
        // Ampersands doubled so a choice shows its & instead of making a mnemonic.
        auto *radio = new QRadioButton(literalMnemonic(choices.at(i)), this);
        // Ids are the choices' indices, which setChecked and checkedId use; checkedId is -1 while
        // none is checked.
        m_group->addButton(radio, int(i));
        column->addWidget(radio);
    }
    row->addLayout(column);
    row->addStretch(1);
}

void RadioGroup::setChecked(int id)
{
    // An id with no button is ignored.
    if (QAbstractButton *button = m_group->button(id))
        button->setChecked(true);
}

int RadioGroup::checkedId() const { return m_group->checkedId(); }

SymbolView::SymbolView(const QString &symbol, int size, PaletteColor color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_size(size)
    , m_color(std::move(color))
{
    // A fixed square of the symbol's size; setSymbol keeps that size.
    setFixedSize(size, size);
}

void SymbolView::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void SymbolView::setColor(PaletteColor color)
{
    m_color = std::move(color);
    update();
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = m_color ? m_color(palette()) : palette().color(QPalette::WindowText);
    painter.drawPixmap(0, 0, hudSymbol(m_symbol, m_size, color, devicePixelRatioF()));
}

void applyTextStyle(QWidget *widget, TextStyle style)
{
    QFont font = widget->font();
    // QFont().pointSizeF() is -1 when the default font is set in pixels, hence the fallback of 10,
    // with which caption comes to 8.5 points.
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
    switch (style) {
    case TextStyle::body:
        font.setPointSizeF(base);
        break;
    case TextStyle::caption:
        font.setPointSizeF(base * 0.85);
        break;
    case TextStyle::caption2:
        font.setPointSizeF(base * 0.78);
        break;
    case TextStyle::callout:
        font.setPointSizeF(base * 0.93);
        break;
    }
    widget->setFont(font);
}

QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Drawn in the placeholder role, the one keepSecondaryTextReadable sets.
    label->setForegroundRole(QPalette::PlaceholderText);
    applyTextStyle(label, style);
    return label;
}

QString literalMnemonic(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

QWidget *formRow(QLayout *content, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->addLayout(content);
    return row;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Adds a bold header and a filled, framed box to form, with 10 pixels after it, and returns the
// box's layout for the caller to fill.
QVBoxLayout *addFormSection(QVBoxLayout *form, const QString &title, QWidget *parent, int topSpace)
{
    if (topSpace > 0)
        form->addSpacing(topSpace);
    auto *header = new QLabel(title, parent);
    header->setTextFormat(Qt::PlainText);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    header->setContentsMargins(4, 0, 0, 0);
    form->addWidget(header);
    auto *box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    box->setAutoFillBackground(true);
    box->setBackgroundRole(QPalette::AlternateBase);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    form->addWidget(box);
    form->addSpacing(10);
    return layout;
}

namespace {

// Controls whose value a wheel turn changes; a scroll bar is the page's own and keeps the wheel.
bool takesValueFromWheel(const QWidget *widget)
{
    // Checked first: QScrollBar is a QAbstractSlider and would otherwise match below.
    if (qobject_cast<const QScrollBar *>(widget))
        return false;
    return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
        || qobject_cast<const QAbstractSlider *>(widget);
}

} // namespace

FocusedWheelGuard::FocusedWheelGuard(QWidget *root)
    : QObject(root)
    , m_root(root)
{
    // Application-wide: a child's events never pass through its ancestors' filters.
    qApp->installEventFilter(this);
    // Controls already in the tree are changed at once; later ones are caught by eventFilter on
    // Polish or Show.
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (takesValueFromWheel(widget) && widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
    }
}

bool FocusedWheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // The filter sees every event of the application, so the cheap type test comes first.
    if (type != QEvent::Polish && type != QEvent::Show && type != QEvent::Wheel)
        return false;
    if (!watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    // Only value controls under the root; widgets elsewhere keep their usual behaviour.
    if (!takesValueFromWheel(widget) || !m_root->isAncestorOf(widget))
        return false;
    if (type != QEvent::Wheel) {
        // Wheel focus would hand the control the focus before the turn reaches it. Shown, not
        // only polished: a control made without a parent is polished before it joins the window.
        if (widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        return false;
    }
    // A focused control takes the wheel as usual.
    if (widget->hasFocus())
        return false;
    // Ignored and filtered: Qt passes a turn of the wheel on to the parents.
    event->ignore();
    return true;
}

} // namespace quill
