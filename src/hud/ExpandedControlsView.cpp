/*
 * The expanded row under the HUD's status row, and the drop-down lists its pills open.
 * ExpandedControlsView mirrors the view model: every change signal it listens to runs refresh,
 * which resets each control and refills an open list. Clicks go straight to view model setters,
 * whose signals come back through refresh, so the row keeps no copy of the choices. At most one
 * HudPopover exists at a time, tracked by m_open and m_popover: toggle closes any open list before
 * opening another, and an armed PointerWatch closes it on presses elsewhere. The list's show,
 * hide, move and resize events are passed on as popoverGeometryChanged.
 */
#include "hud/ExpandedControlsView.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/TaskHelpers.h"
#include "hud/AdaptiveColors.h"
#include "hud/FloatingWindow.h"
#include "hud/HudButton.h"
#include "platform/PointerWatch.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <array>

namespace quill {

namespace {

using ColorRole = std::function<QColor(const QPalette &)>;

// What one rewrite mode shows: the description follows the mode's display name in the mode
// control's tooltip, and the symbol is what that control draws.
struct ModeInfo
{
    DictationRewriteMode mode;
    const char *description;
    const char *symbol;
};

// In the declaration order of the modes.
constexpr std::array<ModeInfo, 4> modes {{
    {DictationRewriteMode::transcriptionOnly, "Insert transcript verbatim with minimal formatting", "waveform"},
    {DictationRewriteMode::cleanup, "Add punctuation, casing, and light grammar fixes", "eraser"},
    {DictationRewriteMode::clarify, "Remove filler words and improve clarity", "text.magnifyingglass"},
    {DictationRewriteMode::polish, "Full rewrite in your voice (current behavior)", "sparkles"},
}};

// A linear search over the four entries; a mode missing from the table falls back to the last
// entry, polish, so the control always has a symbol and a description.
const ModeInfo &infoOf(DictationRewriteMode mode)
{
    for (const ModeInfo &info : modes) {
        if (info.mode == mode)
            return info;
    }
    return modes.back();
}

// Copies the widget's font so that family and style carry over, then sets its size in pixels and
// its weight.
QFont pixelFont(const QFont &base, int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The symbol is rendered at the parent's device pixel ratio so it stays sharp; being transparent
// to the mouse, a press on it reaches the row beneath.
QLabel *symbolLabel(const QString &name, int size, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(hudSymbol(name, size, color, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// The first `count` user-perceived characters.
QString firstCharacters(const QString &text, int count)
{
    // Grapheme boundaries keep a base letter and its combining marks together, so an initial never
    // splits a character: "é" written as e plus a combining accent counts as one.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // When no further boundary exists the loop stops, so a text shorter than `count` comes
        // back whole and an empty text comes back empty.
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

// A list row: the whole row is the hit area, tinted when it is a current choice.
class PopoverRow final : public QAbstractButton
{
public:
    // `kind` absent: a link, a plain button to screen readers.
    PopoverRow(const QColor &tint, std::optional<HudPopover::RowKind> kind, bool current, QWidget *parent)
        : QAbstractButton(parent)
        , m_tint(tint)
        , m_kind(kind)
        , m_current(current)
    {
        // Rows never take keyboard focus; they are worked by the pointer or by the accessible
        // press and toggle actions below.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }

    std::optional<HudPopover::RowKind> kind() const { return m_kind; }
    bool isCurrent() const { return m_current; }

    // The size comes from the QHBoxLayout that addRow or addLink installs on the row; without one
    // the hint is an invalid size.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Only current rows get a valid tint (addRow passes an invalid QColor otherwise), so the
        // other rows stay transparent over the list's background.
        if (m_tint.isValid())
            painter.fillRect(rect(), m_tint);
        // The pressed overlay is painted after the tint, so a pressed current row shows both.
        if (isDown())
            painter.fillRect(rect(), HudColors::separator(palette()));
    }

private:
    QColor m_tint;
    std::optional<HudPopover::RowKind> m_kind;
    bool m_current;
};

// A choice row as Qt's list views tell an item (selectable, selected when current), a card row as
// its check boxes do (checkable, checked); both pressed like a button.
class PopoverRowAccessible final : public QAccessibleWidget
{
public:
    // The role is fixed from the row's kind: checkBox rows become CheckBox, choice rows ListItem.
    // Links never get here, since the factory returns null for them.
    explicit PopoverRowAccessible(PopoverRow *row)
        : QAccessibleWidget(
            row, row->kind() == HudPopover::RowKind::checkBox ? QAccessible::CheckBox : QAccessible::ListItem)
    {
    }

    QString text(QAccessible::Text type) const override
    {
        // The row's title, set with setText in addRow, becomes the spoken name unless an
        // accessible name was set on the widget.
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty())
            return row()->text();
        return QAccessibleWidget::text(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // The row's current flag is reported as checked for card rows and as selected for choice
        // rows.
        if (row()->kind() == HudPopover::RowKind::checkBox) {
            state.checkable = true;
            state.checked = row()->isCurrent();
        } else {
            state.selectable = true;
            state.selected = row()->isCurrent();
        }
        return state;
    }

    QStringList actionNames() const override
    {
        // Puts the kind's own action, toggle for card rows and press for choice rows, ahead of
        // those the widget already offers.
        return QStringList {row()->kind() == HudPopover::RowKind::checkBox ? toggleAction() : pressAction()}
        + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // Both actions go through click(), so an assistive press runs the same clicked handler as
        // a mouse click, closing the list for a choice.
        if (name == pressAction() || name == toggleAction())
            row()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    PopoverRow *row() const { return static_cast<PopoverRow *>(widget()); }
};

// Asked for every object that needs an accessible interface; returning null for anything but a row
// with a kind leaves Qt's default interface in place, so links stay plain buttons.
QAccessibleInterface *popoverRowAccessible(const QString &, QObject *object)
{
    auto *row = dynamic_cast<PopoverRow *>(object);
    return row && row->kind() ? new PopoverRowAccessible(row) : nullptr;
}

// A line between rows, inset 8 on both sides.
class PopoverSeparator final : public QWidget
{
public:
    explicit PopoverSeparator(QWidget *parent)
        : QWidget(parent)
    {
        // One pixel high, drawn across the list's width between rows.
        setFixedHeight(1);
        setObjectName(QStringLiteral("separator"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect().adjusted(8, 0, -8, 0), HudColors::separator(palette()));
    }
};

// The persona control: the persona's avatar (a grey circle without one) and a chevron on a pill.
class PersonaControl final : public QAbstractButton
{
public:
    explicit PersonaControl(QWidget *parent)
        : QAbstractButton(parent)
    {
        // Never takes focus; clicks are handled by the owning row through its clicked signal.
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("personaControl"));
    }

    void setPersona(const std::optional<PersonaResponse> &persona)
    {
        m_persona = persona;
        // Without a persona the tooltip and the name both read "Select Persona"; with one, the
        // name is prefixed so a screen reader says what the avatar stands for.
        setToolTip(persona ? persona->name : QStringLiteral("Select Persona"));
        setAccessibleName(persona ? QStringLiteral("Persona: ") + persona->name : QStringLiteral("Select Persona"));
        update();
    }

    // Left padding 6, circle 18, gap 4, chevron 7, right padding 6: 41 wide, and 26 high to match
    // the fixed height the row sets.
    QSize sizeHint() const override { return QSize(6 + 18 + 4 + 7 + 6, 26); }
    // The minimum equals the hint, so the layout never squeezes the pill below what paintEvent
    // draws.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath pill;
        pill.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(pill, HudColors::withOpacity(HudColors::secondary(palette()), 0.1));
        // The 18 px circle is centred vertically: at the row's 26 px height its top is (26 − 18) /
        // 2 = 4.
        const QRectF circle(6, (height() - 18) / 2.0, 18, 18);
        if (m_persona) {
            paintAvatar(painter, circle);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(HudColors::withOpacity(HudColors::secondary(palette()), 0.3));
            painter.drawEllipse(circle);
        }
        // The chevron starts 4 px after the circle's right edge, at x = 6 + 18 + 4 = 28, centred
        // vertically like the circle.
        painter.drawPixmap(
            QPointF(circle.right() + 4, (height() - 7) / 2.0),
            hudSymbol(QStringLiteral("chevron.down"), 7, HudColors::secondary(palette()), devicePixelRatioF()));
    }

private:
    void paintAvatar(QPainter &painter, const QRectF &circle) const
    {
        painter.setPen(Qt::NoPen);
        painter.setBrush(PersonaAvatar::color(m_persona->personaId));
        painter.drawEllipse(circle);
        painter.setPen(Qt::white);
        // Initials take 40% of the circle's height, rounded: 18 × 0.4 = 7.2 gives 7 px; the max
        // keeps a valid pixel size for tiny circles.
        painter.setFont(pixelFont(font(), std::max(1, int(circle.height() * 0.4 + 0.5)), QFont::DemiBold));
        painter.drawText(circle, Qt::AlignCenter, PersonaAvatar::initials(m_persona->name));
    }

    std::optional<PersonaResponse> m_persona;
};

// The knowledge-card control: a document, "Cards" or the number chosen, and a chevron on a pill
// that turns purple once a card is chosen.
class CardsControl final : public QAbstractButton
{
public:
    explicit CardsControl(QWidget *parent)
        : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("knowledgeCardsControl"));
    }

    void setCount(qsizetype count)
    {
        m_count = count;
        // The text drives both sizeHint and paintEvent: "Cards" when none is chosen, otherwise the
        // count, such as "3".
        setText(count == 0 ? QStringLiteral("Cards") : QString::number(count));
        // The count alone would be read out as the control's name.
        setAccessibleName(count == 0 ? QStringLiteral("Knowledge Cards")
                                     : QStringLiteral("Knowledge Cards: %1 chosen").arg(count));
        // The width follows the text, so the layout must ask for the hint again whenever the count
        // changes.
        updateGeometry();
        update();
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(pixelFont(font(), 10, QFont::Medium));
        // Mirrors paintEvent's steps: padding 6, symbol 10, gap 4, text, gap 4, chevron 7, padding
        // 6, with the text measured in the same 10 px Medium font so hint and drawing agree.
        return QSize(6 + 10 + 4 + metrics.horizontalAdvance(text()) + 4 + 7 + 6, 26);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pill with at least one card chosen is tinted purple; otherwise it matches the persona
        // pill's grey.
        const bool chosen = m_count > 0;
        const QColor purple = adaptivePurple(palette());
        QPainterPath pill;
        pill.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(pill,
                         chosen ? HudColors::withOpacity(purple, 0.15)
                                : HudColors::withOpacity(HudColors::secondary(palette()), 0.1));
        // The symbol and the text turn purple once chosen; the chevron stays the secondary colour
        // either way.
        const QColor foreground = chosen ? purple : HudColors::primary(palette());
        const qreal ratio = devicePixelRatioF();
        int x = 6;
        painter.drawPixmap(QPointF(x, (height() - 10) / 2.0),
                           hudSymbol(QStringLiteral("doc.text.fill"), 10, foreground, ratio));
        x += 10 + 4;
        const QFont font = pixelFont(this->font(), 10, QFont::Medium);
        painter.setFont(font);
        painter.setPen(foreground);
        // The text box is exactly the measured width, so the chevron that follows lands where
        // sizeHint reserved room for it.
        const int textWidth = QFontMetrics(font).horizontalAdvance(text());
        painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        x += textWidth + 4;
        painter.drawPixmap(QPointF(x, (height() - 7) / 2.0),
                           hudSymbol(QStringLiteral("chevron.down"), 7, HudColors::secondary(palette()), ratio));
    }

private:
    qsizetype m_count = 0;
};

} // namespace

// ---- PersonaAvatar ----

PersonaAvatar::PersonaAvatar(const PersonaResponse &persona, int size, QWidget *parent)
    : QWidget(parent)
    , m_persona(persona)
    , m_size(size)
{
    // A fixed square, transparent to the mouse, so a press on the avatar reaches the row that
    // holds it.
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("avatar"));
}

QString PersonaAvatar::initials(const QString &name)
{
    // Words are split on spaces with empty parts dropped: "red  fox" gives "RF", "a b c" gives
    // "AB" from the first two words only, a single word "fox" gives its first two graphemes "FO",
    // and an empty name gives an empty string.
    const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString result = words.size() >= 2 ? firstCharacters(words.at(0), 1) + firstCharacters(words.at(1), 1)
                                             : firstCharacters(name, 2);
    return result.toUpper();
}

qint64 PersonaAvatar::hash(const QString &personaId)
{
    // A 64-bit hash over the id's UTF-8 bytes: each byte is XORed into the value, which is then
    // multiplied by a fixed constant, wrapping as unsigned arithmetic does. The same id always
    // yields the same value, so a persona keeps its colour.
    quint64 value = 0xcbf29ce484222325ULL;
    for (const char byte : personaId.toUtf8()) {
        value ^= quint8(byte);
        value *= 0x100000001b3ULL;
    }
    // The cast may make the value negative; color takes its magnitude.
    return qint64(value);
}

QColor PersonaAvatar::color(const QString &personaId)
{
    // The colour depends on the id alone, so the pill and the list paint the same persona alike.
    const qint64 h = hash(personaId);
    // The magnitude, taken without overflowing at the most negative value.
    const quint64 magnitude = h < 0 ? quint64(-(h + 1)) + 1 : quint64(h);
    // Only the hue varies, from the magnitude modulo 360: a magnitude of 725 gives 725 % 360 = 5,
    // a hue of 5/360; saturation 0.6 and value 0.8 stay fixed.
    return QColor::fromHsvF(float(magnitude % 360) / 360.0f, 0.6f, 0.8f, 1.0f);
}

void PersonaAvatar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(m_persona.personaId));
    painter.drawEllipse(QRectF(0, 0, m_size, m_size));
    painter.setPen(Qt::white);
    // The same 40% rule as the pill's avatar: the 24 px avatars of the persona list get 24 × 0.4 =
    // 9.6, rounded to 10 px initials.
    painter.setFont(pixelFont(font(), std::max(1, int(m_size * 0.4 + 0.5)), QFont::DemiBold));
    painter.drawText(rect(), Qt::AlignCenter, initials(m_persona.name));
}

// ---- ContextToggle ----

ContextToggle::ContextToggle(const QString &icon, const QString &tooltip, ColorRole color, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_color(std::move(color))
{
    setFocusPolicy(Qt::NoFocus);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    // Checkable, so isChecked decides between the tinted look and the plain grey symbol in
    // paintEvent.
    setCheckable(true);
    setFixedSize(24, 24);
}

void ContextToggle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The colour role is resolved against the current palette on every paint, so a palette change
    // recolours the toggle without rebuilding it.
    const QColor color = m_color(palette());
    const bool on = isChecked();
    if (on) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 4, 4);
        painter.fillPath(shape, HudColors::withOpacity(color, 0.15));
    }
    QColor foreground = on ? color : HudColors::secondary(palette());
    // While pressed, the symbol drops to 60% of its alpha.
    if (isDown())
        foreground.setAlphaF(foreground.alphaF() * 0.6f);
    painter.drawPixmap(QPointF((width() - 12) / 2.0, (height() - 12) / 2.0),
                       hudSymbol(m_icon, 12, foreground, devicePixelRatioF()));
}

// ---- HudPopover ----

HudPopover::HudPopover(const QString &name, const QString &title, int minimumWidth, QWidget *parent)
    : QWidget(parent, floatingWindowFlags)
    , m_layout(new QVBoxLayout(this))
    , m_minimumWidth(minimumWidth)
{
    // A function-local static is initialised once, so the row factory is installed when the first
    // list is built and never again.
    static const bool rowsTold = [] {
        QAccessible::installFactory(&popoverRowAccessible);
        return true;
    }();
    Q_UNUSED(rowsTold);
    setObjectName(name);
    // What a screen reader says of the list's window: the words the control shows for it.
    setWindowTitle(title);
    setAccessibleName(title);
    prepareFloatingWindow(this, FloatingWindowRole::dropDownMenu);
    // Drawn opaque: it looks the same with and without a compositor.
    m_layout->setContentsMargins(1, 5, 1, 5);
    m_layout->setSpacing(0);
    // The list grows with its rows; each row is at least as wide as the list's minimum.
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
}

void HudPopover::clear()
{
    // A row may be clearing its own list from its click: it goes once the click is done.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden and unnamed at once, so neither the layout nor a lookup by object name finds
            // the old rows while they wait for deleteLater.
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        // Only the widget waits for the event loop; its layout item is freed now.
        delete item;
    }
}

QAbstractButton *HudPopover::addRow(const QString &name, QWidget *leading, const QString &title, bool checked,
                                    const QColor &tint, std::function<void()> action, RowKind kind)
{
    // The tint is kept only for checked rows; unchecked rows get an invalid colour, which
    // paintEvent skips.
    auto *row = new PopoverRow(checked ? tint : QColor(), kind, checked, this);
    row->setObjectName(name);
    row->setText(title);
    // Less the list's 1 px left and right margins, so a row fills the list's minimum width
    // exactly: 200 for the persona list gives 198 px rows.
    row->setMinimumWidth(m_minimumWidth - 2);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    if (leading) {
        // Reparented to the row, so the leading widget goes when the row is deleted.
        leading->setParent(row);
        leading->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(leading, 0, Qt::AlignVCenter);
    }
    auto *label = new QLabel(title, row);
    // Plain text, so persona and card names are never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(pixelFont(font(), 12, QFont::Medium));
    QPalette labelPalette = label->palette();
    labelPalette.setColor(QPalette::WindowText, HudColors::primary(palette()));
    label->setPalette(labelPalette);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // Only choice rows get a trailing checkmark; card rows show their state in the leading box the
    // caller passes.
    if (checked && kind == RowKind::choice) {
        QLabel *check = symbolLabel(QStringLiteral("checkmark"), 10, HudColors::accent(palette()), row);
        check->setObjectName(QStringLiteral("checkmark"));
        layout->addWidget(check, 0, Qt::AlignVCenter);
    }
    // With the list as the context object, the action is no longer called once the list is gone.
    connect(row, &QAbstractButton::clicked, this, std::move(action));
    m_layout->addWidget(row);
    return row;
}

QAbstractButton *HudPopover::addLink(const QString &name, const QString &title, std::function<void()> action)
{
    // Links have no kind and no tint: the accessibility factory leaves them alone and paintEvent
    // only shows the press.
    auto *row = new PopoverRow(QColor(), std::nullopt, false, this);
    row->setObjectName(name);
    row->setText(title);
    row->setMinimumWidth(m_minimumWidth - 2);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(4);
    const QColor accent = HudColors::accent(palette());
    auto *label = new QLabel(title, row);
    label->setFont(pixelFont(font(), 11));
    QPalette labelPalette = label->palette();
    labelPalette.setColor(QPalette::WindowText, accent);
    label->setPalette(labelPalette);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addWidget(symbolLabel(QStringLiteral("arrow.up.right"), 9, accent, row), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    connect(row, &QAbstractButton::clicked, this, std::move(action));
    m_layout->addWidget(row);
    return row;
}

// Separators are ordinary layout items, so clear removes them with the rows.
void HudPopover::addSeparator() { m_layout->addWidget(new PopoverSeparator(this)); }

void HudPopover::addNote(const QString &text)
{
    auto *label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("note"));
    // The same 2 px allowance as the rows, so a note alone still gives the list its minimum width.
    label->setMinimumWidth(m_minimumWidth - 2);
    label->setFont(pixelFont(font(), 12));
    label->setContentsMargins(16, 10, 16, 10);
    QPalette labelPalette = label->palette();
    labelPalette.setColor(QPalette::WindowText, HudColors::secondary(palette()));
    label->setPalette(labelPalette);
    m_layout->addWidget(label);
}

void HudPopover::showBelow(QWidget *control)
{
    // Sized before placing, so the list appears at its final size.
    adjustSize();
    // The list is a top-level window, so its position is global: its top-left corner goes 6 px
    // below the control's bottom-left corner.
    const QPoint anchor = control->mapToGlobal(QPoint(0, control->height() + 6));
    move(anchor);
    show();
    raise();
}

void HudPopover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // An opaque fill, then a 1 px border at 25% of the primary colour; the rect shrinks by one so
    // its right and bottom lines fall inside the widget.
    painter.fillRect(rect(), HudColors::controlBackground(palette()));
    painter.setPen(HudColors::withOpacity(HudColors::primary(palette()), 0.25));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- ExpandedControlsView ----

ExpandedControlsView::ExpandedControlsView(DictationHUDViewModel &viewModel, PointerWatch *pointerWatch,
                                           QWidget *parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_pointerWatch(pointerWatch)
    , m_modeControl(new HudButton(this))
    , m_personaControl(new PersonaControl(this))
    , m_cardsControl(new CardsControl(this))
    , m_selectionToggle(
          new ContextToggle(QStringLiteral("text.cursor"), QStringLiteral("Include selection"), &adaptiveGreen, this))
    , m_clipboardToggle(new ContextToggle(QStringLiteral("doc.on.clipboard"), QStringLiteral("Include clipboard"),
                                          &adaptiveCyan, this))
    , m_screenToggle(new ContextToggle(QStringLiteral("camera.viewfinder"), QStringLiteral("Include screen (OCR)"),
                                       &adaptivePurple, this))
{
    setObjectName(QStringLiteral("expandedControlsRow"));
    setFocusPolicy(Qt::NoFocus);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 4, 16, 8);
    layout->setSpacing(10);

    m_modeControl->setObjectName(QStringLiteral("rewriteModeControl"));
    m_modeControl->setFixedSize(24, 24);
    m_modeControl->setCornerRadius(4);
    m_modeControl->setForeground(&HudColors::primary);
    // The background is given as a palette function, so it follows palette changes like the other
    // colours.
    m_modeControl->setBackground(
        [](const QPalette &palette) { return HudColors::withOpacity(HudColors::secondary(palette), 0.1); });
    layout->addWidget(m_modeControl, 0, Qt::AlignVCenter);
    m_personaControl->setFixedHeight(26);
    layout->addWidget(m_personaControl, 0, Qt::AlignVCenter);
    m_cardsControl->setFixedHeight(26);
    layout->addWidget(m_cardsControl, 0, Qt::AlignVCenter);
    // The stretch pushes the three context toggles to the row's right edge.
    layout->addStretch(1);
    auto *toggles = new QHBoxLayout;
    toggles->setSpacing(6);
    m_selectionToggle->setObjectName(QStringLiteral("selectionToggle"));
    m_clipboardToggle->setObjectName(QStringLiteral("clipboardToggle"));
    m_screenToggle->setObjectName(QStringLiteral("screenToggle"));
    for (ContextToggle *toggle : {m_selectionToggle, m_clipboardToggle, m_screenToggle})
        toggles->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addLayout(toggles);

    // Each control toggles its own list: a second click on the same control closes it again.
    connect(m_modeControl, &QAbstractButton::clicked, this, [this] { toggle(Popover::rewriteMode); });
    connect(m_personaControl, &QAbstractButton::clicked, this, [this] { toggle(Popover::persona); });
    connect(m_cardsControl, &QAbstractButton::clicked, this, [this] { toggle(Popover::knowledgeCards); });
    // This dictation only: nothing is saved.
    connect(m_selectionToggle, &QAbstractButton::clicked, this,
            [this] { m_viewModel.setSessionIncludeSelection(!m_viewModel.sessionIncludeSelection()); });
    connect(m_clipboardToggle, &QAbstractButton::clicked, this,
            [this] { m_viewModel.setSessionIncludeClipboard(!m_viewModel.sessionIncludeClipboard()); });
    connect(m_screenToggle, &QAbstractButton::clicked, this,
            [this] { m_viewModel.setSessionIncludeScreenOCR(!m_viewModel.sessionIncludeScreenOCR()); });

    // Each model change the row shows triggers a full refresh; since refresh only sets controls
    // from the model, several signals from one change just repeat the same work.
    for (auto signal : {&DictationHUDViewModel::selectedRewriteModeChanged, &DictationHUDViewModel::personasChanged,
                        &DictationHUDViewModel::selectedPersonaChanged, &DictationHUDViewModel::knowledgeCardsChanged,
                        &DictationHUDViewModel::selectedKnowledgeCardIdsChanged,
                        &DictationHUDViewModel::sessionIncludeSelectionChanged,
                        &DictationHUDViewModel::sessionIncludeClipboardChanged,
                        &DictationHUDViewModel::sessionIncludeScreenOCRChanged})
        connect(&m_viewModel, signal, this, &ExpandedControlsView::refresh);
    // Without a pointer watch, a list closes only through its control, a choice or a link.
    if (m_pointerWatch)
        connect(m_pointerWatch, &PointerWatch::buttonPressed, this, &ExpandedControlsView::handlePointerPress);
    // Sets every control from the model before the row is first shown.
    refresh();

    // Each appearance of the row refreshes the personas; nobody waits for it.
    detachTask(
        [](QPointer<DictationHUDViewModel> model) -> QCoro::Task<> {
            // Waiting one turn lets construction finish before the load begins; the guarded
            // pointer skips the load if the model is gone by then.
            co_await NextEventLoopTurn {};
            if (model)
                co_await model->loadPersonas();
        }(&m_viewModel),
        "Loading personas");
}

ExpandedControlsView::~ExpandedControlsView()
{
    // Those told of the list may be going too (the card that holds this row).
    blockSignals(true);
    // Besides hiding the list, this disarms the pointer watch; the popoverGeometryChanged it would
    // emit is blocked.
    closePopover();
}

QAbstractButton *ExpandedControlsView::rewriteModeControl() const { return m_modeControl; }

QAbstractButton *ExpandedControlsView::personaControl() const { return m_personaControl; }

QAbstractButton *ExpandedControlsView::knowledgeCardsControl() const
{
    // Null while there are no cards, just as refresh hides the control then.
    return m_viewModel.knowledgeCards().isEmpty() ? nullptr : m_cardsControl;
}

QString ExpandedControlsView::knowledgeCardsLabel() const { return m_cardsControl->text(); }

void ExpandedControlsView::refresh()
{
    const ModeInfo &mode = infoOf(m_viewModel.selectedRewriteMode());
    // The symbol and tooltip come from the mode's table entry, through infoOf's fallback for a
    // mode the table lacks.
    m_modeControl->setSymbol(QString::fromLatin1(mode.symbol), 12);
    m_modeControl->setToolTip(displayName(mode.mode) + QStringLiteral(": ") + QString::fromLatin1(mode.description));
    m_modeControl->setAccessibleName(QStringLiteral("Rewrite mode: ") + displayName(mode.mode));
    static_cast<PersonaControl *>(m_personaControl)->setPersona(m_viewModel.selectedPersona());
    static_cast<CardsControl *>(m_cardsControl)->setCount(m_viewModel.selectedKnowledgeCardIds().size());
    // Hidden while there is no card to choose from.
    m_cardsControl->setVisible(!m_viewModel.knowledgeCards().isEmpty());
    m_selectionToggle->setOn(m_viewModel.sessionIncludeSelection());
    m_clipboardToggle->setOn(m_viewModel.sessionIncludeClipboard());
    m_screenToggle->setOn(m_viewModel.sessionIncludeScreenOCR());
    // The cards list goes with its control.
    if (m_open == Popover::knowledgeCards && m_viewModel.knowledgeCards().isEmpty())
        closePopover();
    else if (m_open != Popover::none)
        fillPopover();
}

void ExpandedControlsView::toggle(Popover popover)
{
    // Read before closing, since closePopover resets m_open to none.
    const bool wasOpen = m_open == popover;
    closePopover();
    if (wasOpen)
        return;
    m_open = popover;
    // The object name identifies the list; the title is its window title and the name a screen
    // reader speaks.
    const char *name = popover == Popover::rewriteMode ? "rewriteModePopover"
        : popover == Popover::persona                  ? "personaPopover"
                                                       : "knowledgeCardsPopover";
    const QString title = popover == Popover::rewriteMode ? QStringLiteral("Rewrite Mode")
        : popover == Popover::persona                     ? QStringLiteral("Persona")
                                                          : QStringLiteral("Knowledge Cards");
    // The persona list is wider, 200 against 180, to fit its avatars.
    const int minimumWidth = popover == Popover::persona ? 200 : 180;
    m_popover = new HudPopover(QString::fromLatin1(name), title, minimumWidth, this);
    // The filter passes the list's show, hide, move and resize on as popoverGeometryChanged, so
    // the window can keep toasts clear of it.
    m_popover->installEventFilter(this);
    fillPopover();
    QWidget *control = popover == Popover::rewriteMode ? static_cast<QWidget *>(m_modeControl)
        : popover == Popover::persona                  ? m_personaControl
                                                       : m_cardsControl;
    m_popover->showBelow(control);
    // Armed only when a list opens and not yet armed; closePopover disarms it.
    if (m_pointerWatch && !m_pointerWatch->isArmed())
        m_pointerWatch->arm();
}

void ExpandedControlsView::closePopover()
{
    m_open = Popover::none;
    // Disarmed even when no list is open.
    if (m_pointerWatch)
        m_pointerWatch->disarm();
    if (m_popover) {
        m_popover->removeEventFilter(this);
        m_popover->hide();
        // Deleted later, since closePopover often runs from a row's click inside this very list.
        m_popover->deleteLater();
        m_popover.clear();
        Q_EMIT popoverGeometryChanged();
    }
}

bool ExpandedControlsView::eventFilter(QObject *watched, QEvent *event)
{
    // Only the current list counts; a closed one had its filter removed before it was hidden.
    if (watched == m_popover) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            Q_EMIT popoverGeometryChanged();
            break;
        default:
            break;
        }
    }
    // Returns the base result, so the list still receives every event.
    return QWidget::eventFilter(watched, event);
}

void ExpandedControlsView::fillPopover()
{
    HudPopover *popover = m_popover;
    if (!popover)
        return;
    // Rebuilt from scratch on every fill, so the rows match the model exactly, including after a
    // refresh while open.
    popover->clear();
    const QPalette &palette = popover->palette();
    const QColor accentTint = HudColors::withOpacity(HudColors::accent(palette), 0.1);
    // Row actions hold a guarded pointer and do nothing if the view is gone by the time one runs.
    const QPointer<ExpandedControlsView> self(this);
    switch (m_open) {
    case Popover::none:
        return;
    case Popover::rewriteMode:
        for (const ModeInfo &info : modes) {
            const DictationRewriteMode mode = info.mode;
            popover->addRow(QStringLiteral("mode:") + toRaw(mode), nullptr, displayName(mode),
                            mode == m_viewModel.selectedRewriteMode(), accentTint, [self, mode] {
                                if (!self)
                                    return;
                                self->m_viewModel.setRewriteMode(mode);
                                self->closePopover();
                            });
            // Separators go between rows only; polish is the table's last entry, so none follows
            // it.
            if (mode != DictationRewriteMode::polish)
                popover->addSeparator();
        }
        break;
    case Popover::persona: {
        const QList<PersonaResponse> personas = m_viewModel.personas();
        // Until personas arrive a note stands in; personasChanged runs refresh, which refills the
        // open list.
        if (personas.isEmpty()) {
            popover->addNote(QStringLiteral("Loading personas..."));
            break;
        }
        const std::optional<PersonaResponse> &selected = m_viewModel.selectedPersona();
        for (const PersonaResponse &persona : personas) {
            // Compared by id, so a selected persona matches its row even as a separate copy.
            const bool checked = selected && selected->personaId == persona.personaId;
            popover->addRow(QStringLiteral("persona:") + persona.personaId, new PersonaAvatar(persona, 24),
                            persona.name, checked, accentTint, [self, persona] {
                                if (!self)
                                    return;
                                self->m_viewModel.setSelectedPersona(persona);
                                self->closePopover();
                            });
            // No separator after the row whose id equals the last persona's.
            if (persona.personaId != personas.last().personaId)
                popover->addSeparator();
        }
        // A separator always precedes the link, after the last persona.
        popover->addSeparator();
        popover->addLink(QStringLiteral("managePersonas"), QStringLiteral("Manage Personas"), [self] {
            if (!self)
                return;
            // Opens the frontend's personas page and closes the list.
            self->m_viewModel.openFrontendPage(QStringLiteral("/personas"));
            self->closePopover();
        });
        break;
    }
    case Popover::knowledgeCards: {
        const QList<KnowledgeCardResponse> cards = m_viewModel.knowledgeCards();
        const QColor purple = adaptivePurple(palette);
        for (const KnowledgeCardResponse &card : cards) {
            // A row is checked when its id is among the view model's selected card ids.
            const bool checked = m_viewModel.selectedKnowledgeCardIds().contains(card.knowledgeCardId);
            QLabel *box = symbolLabel(checked ? QStringLiteral("checkmark.square.fill") : QStringLiteral("square"), 12,
                                      checked ? purple : HudColors::secondary(palette), popover);
            box->setObjectName(checked ? QStringLiteral("checked") : QStringLiteral("unchecked"));
            const QString id = card.knowledgeCardId;
            // The list stays open: several cards can be switched in a row.
            popover->addRow(
                QStringLiteral("card:") + id, box, card.name, checked, HudColors::withOpacity(purple, 0.1),
                [self, id] {
                    if (self)
                        self->m_viewModel.toggleKnowledgeCard(id);
                },
                HudPopover::RowKind::checkBox);
            if (id != cards.last().knowledgeCardId)
                popover->addSeparator();
        }
        popover->addSeparator();
        popover->addLink(QStringLiteral("editCards"), QStringLiteral("Edit Cards"), [self] {
            if (!self)
                return;
            self->m_viewModel.openFrontendPage(QStringLiteral("/knowledge"));
            self->closePopover();
        });
        break;
    }
    }
    // Resized to the rows just added; the Resize event reaches the filter and moves the toasts.
    popover->adjustSize();
}

void ExpandedControlsView::handlePointerPress(QPoint position)
{
    if (!m_popover || m_open == Popover::none)
        return;
    // The watch speaks in device pixels.
    const qreal ratio = m_popover->devicePixelRatioF();
    // Device pixels become logical global coordinates: at a ratio of 2, a press at (800, 300)
    // becomes (400, 150).
    const QPoint point(qRound(position.x() / ratio), qRound(position.y() / ratio));
    QWidget *control = m_open == Popover::rewriteMode ? static_cast<QWidget *>(m_modeControl)
        : m_open == Popover::persona                  ? m_personaControl
                                                      : m_cardsControl;
    const QRect controlArea(control->mapToGlobal(QPoint(0, 0)), control->size());
    // Presses in the list are left to its rows and presses on its control to toggle; closing here
    // would make that control's click open the list again at once.
    if (m_popover->frameGeometry().contains(point) || controlArea.contains(point))
        return;
    closePopover();
}

} // namespace quill
