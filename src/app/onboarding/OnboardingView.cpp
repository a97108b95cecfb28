/*
 * Shows onboarding as a row of step markers above a stack of six screens: sign-in, model download,
 * accessibility, microphone, screen reading and completion. The constructor adds the screens in
 * step order, so a step's raw value is its index in the stack. Every button forwards to
 * OnboardingViewModel. Its stateChanged signal runs refresh, which shows, hides, enables and
 * relabels widgets from the model's current values; its currentStepChanged signal runs showStep,
 * which switches screen and may fade the new one in. The painted widgets in onboardingui work out
 * their colours from the palette each time they paint, so they follow light and dark themes.
 */
#include "app/onboarding/OnboardingView.h"

#include "app/preferences/AuthConfirmation.h"

#include "app/preferences/ScreenTextConsentDialog.h"
#include "hud/HudButton.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace quill {

// The screens' building blocks, for this file only.
namespace onboardingui {

// The edge, in pixels, of the large symbol at the top of a screen.
constexpr int symbolSize = 60;

// Blends each channel linearly: weight 0 gives a, 1 gives b, and 0.42 moves 42% of the way. The
// result is fully opaque whatever the alphas of a and b.
QColor mix(const QColor &a, const QColor &b, double weightOfB)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * weightOfB,
                            a.greenF() + (b.greenF() - a.greenF()) * weightOfB,
                            a.blueF() + (b.blueF() - a.blueF()) * weightOfB);
}

enum class Tint { primary, secondary, faint, accent, green, orange, red };

// The named colours stay readable on a light and on a dark window.
QColor colourOf(Tint tint, const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // A window counts as dark when its lightness is below one half; this picks the fixed green,
    // orange and red shades.
    const bool dark = window.lightnessF() < 0.5;
    switch (tint) {
    case Tint::primary:
        return text;
    case Tint::secondary:
        // With black text on a white window, secondary is grey at 0.42. Faint moves that a further
        // 70% toward the window: 0.42 + 0.58 × 0.7 ≈ 0.83.
        return mix(text, window, 0.42);
    case Tint::faint:
        return mix(mix(text, window, 0.42), window, 0.7);
    case Tint::accent:
        return palette.color(QPalette::Highlight);
    case Tint::green:
        // The fixed colours have a brighter shade for dark windows and a deeper one for light
        // windows.
        return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case Tint::orange:
        return dark ? QColor(255, 159, 10) : QColor(214, 120, 0);
    case Tint::red:
        return dark ? QColor(255, 69, 58) : QColor(215, 38, 30);
    }
    // Reached only for a value outside the enumerators.
    return text;
}

// Copies base so that its family and other settings are kept, and changes only the pixel size and
// the weight.
QFont fontOf(const QFont &base, int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Text sizes of the screens.
namespace size {
constexpr int largeTitle = 26;
constexpr int title = 22;
constexpr int title2 = 19;
constexpr int title3 = 16;
constexpr int body = 13;
constexpr int callout = 12;
constexpr int caption = 11;
} // namespace size

// A text in one of the named colours, following the palette.
class TintedLabel : public QLabel
{
public:
    // Plain text, so that messages from the view model show "<" and "&" as written and are never
    // read as markup.
    TintedLabel(const QString &text, Tint tint, int pixelSize, QFont::Weight weight, QWidget *parent)
        : QLabel(text, parent)
        , m_tint(tint)
    {
        setFont(fontOf(font(), pixelSize, weight));
        setTextFormat(Qt::PlainText);
        applyTint();
    }
    void setTint(Tint tint)
    {
        m_tint = tint;
        applyTint();
    }

protected:
    // setPalette inside applyTint itself sends a PaletteChange. m_applying keeps that event from
    // calling applyTint again.
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && !m_applying)
            applyTint();
    }

private:
    void applyTint()
    {
        m_applying = true;
        QPalette own = palette();
        // The tint is worked out from the parent's palette, because this label's own WindowText
        // has already been replaced by an earlier tint. Without a parent, the label's own palette
        // is used.
        own.setColor(QPalette::WindowText, colourOf(m_tint, parentWidget() ? parentWidget()->palette() : palette()));
        setPalette(own);
        m_applying = false;
    }

    Tint m_tint;
    bool m_applying = false;
};

// One of the HUD's symbols, tinted, redrawn when the palette changes.
class SymbolLabel : public QWidget
{
public:
    // Fixed to a square of pixelSize, so layouts neither stretch nor shrink the symbol.
    SymbolLabel(const QString &name, int pixelSize, Tint tint, QWidget *parent)
        : QWidget(parent)
        , m_name(name)
        , m_size(pixelSize)
        , m_tint(tint)
    {
        setFixedSize(pixelSize, pixelSize);
    }
    void setSymbol(const QString &name, Tint tint)
    {
        m_name = name;
        m_tint = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The colour is worked out again on each paint, and the symbol is drawn at the device
        // pixel ratio, so a palette or screen change needs only a repaint.
        painter.drawPixmap(0, 0, hudSymbol(m_name, m_size, colourOf(m_tint, palette()), devicePixelRatioF()));
    }

private:
    QString m_name;
    int m_size;
    Tint m_tint;
};

// The system's busy indicator: an arc that turns while it is shown.
class OnboardingSpinner : public QWidget
{
public:
    // The spinner turns 30° every 80 ms, a full turn in 12 ticks (960 ms).
    OnboardingSpinner(int pixelSize, Tint tint, QWidget *parent)
        : QWidget(parent)
        , m_tint(tint)
    {
        setFixedSize(pixelSize, pixelSize);
        m_timer.setInterval(80);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the spinner is visible, so hidden spinners cost nothing.
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pen is a ninth of the width but at least 1.5, and the box is inset by the pen so the
        // stroke stays inside the widget. A 22 px spinner uses a pen of about 2.44.
        const qreal pen = std::max(1.5, width() / 9.0);
        const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
        QColor track = colourOf(m_tint, palette());
        // The full ring is drawn at a quarter opacity as a track under the turning arc.
        track.setAlphaF(0.25);
        painter.setPen(QPen(track, pen));
        painter.drawEllipse(box);
        painter.setPen(QPen(colourOf(m_tint, palette()), pen, Qt::SolidLine, Qt::RoundCap));
        // drawArc measures in sixteenths of a degree. A negative start makes the 100° arc move
        // clockwise as m_angle grows.
        painter.drawArc(box, -m_angle * 16, 100 * 16);
    }

private:
    Tint m_tint;
    QTimer m_timer;
    int m_angle = 90;
};

// The prominent button of every screen: a symbol (or a turning spinner while busy) and a text
// on the accent colour, its label of a fixed width.
class OnboardingButton : public QAbstractButton
{
public:
    // labelWidth fixes the button's width through sizeHint, whatever its text is.
    OnboardingButton(const QString &text, const QString &symbol, int labelWidth, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_labelWidth(labelWidth)
    {
        setText(text);
        setFont(fontOf(font(), size::body, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        m_spin.setInterval(80);
        connect(&m_spin, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }
    void setSymbol(const QString &symbol)
    {
        m_symbol = symbol;
        update();
    }
    // The symbol goes after the text.
    void setTrailingSymbol(bool trailing) { m_trailing = trailing; }
    // Returns at once when nothing changes, so repeated refreshes neither restart the spinner nor
    // repaint.
    void setBusy(bool busy)
    {
        if (busy == m_busy)
            return;
        m_busy = busy;
        if (busy)
            m_spin.start();
        else
            m_spin.stop();
        update();
    }
    bool isBusy() const { return m_busy; }

    // The minimum equals the hint, so layouts never shrink the button: a label width of 220 gives
    // 244 × 34.
    QSize sizeHint() const override { return {m_labelWidth + 24, 34}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Highlight);
        QColor ink = palette().color(QPalette::HighlightedText);
        // Disabled moves the fill halfway to the window colour and the ink a quarter of the way to
        // the fill. Pressed darkens the fill, and hover lightens it a little.
        if (!isEnabled()) {
            fill = mix(fill, palette().color(QPalette::Window), 0.5);
            ink = mix(ink, fill, 0.25);
        } else if (isDown()) {
            fill = fill.darker(115);
        } else if (underMouse()) {
            fill = fill.lighter(108);
        }
        QPainterPath shape;
        // The half-pixel inset keeps the antialiased edge and the focus outline inside the widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.fillPath(shape, fill);
        if (hasFocus()) {
            painter.setPen(QPen(mix(fill, ink, 0.5), 1.5));
            painter.drawPath(shape);
        }

        const int iconSize = 16;
        const int gap = 7;
        const QFontMetrics metrics(font());
        // A busy button shows the spinner even without a symbol. The Connect button, whose text
        // refresh clears while it validates, then shows only the spinner.
        const bool hasIcon = m_busy || !m_symbol.isEmpty();
        const int textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
        // The gap is counted only when there is both an icon and text. For example, text 100 wide
        // with an icon gives 100 + 16 + 7 = 123, and on a button 244 wide the content starts at x
        // = 60.
        const int contentWidth = textWidth + (hasIcon ? iconSize + (textWidth ? gap : 0) : 0);
        int x = (width() - contentWidth) / 2;
        const int iconY = (height() - iconSize) / 2;
        const auto drawIcon = [&](int at) {
            if (m_busy) {
                // The busy arc is drawn 2 px inside the icon square, in the ink colour, over a 30%
                // track.
                const QRectF box(at + 2, iconY + 2, iconSize - 4, iconSize - 4);
                QColor track = ink;
                track.setAlphaF(0.3);
                painter.setPen(QPen(track, 2));
                painter.drawEllipse(box);
                painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
                painter.drawArc(box, -m_angle * 16, 100 * 16);
            } else {
                painter.drawPixmap(at, iconY, hudSymbol(m_symbol, iconSize, ink, devicePixelRatioF()));
            }
        };
        // A leading icon shifts the text right by the icon and the gap. A trailing icon goes after
        // the text's measured width plus the gap.
        if (hasIcon && !m_trailing) {
            drawIcon(x);
            x += iconSize + gap;
        }
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasIcon && m_trailing)
            drawIcon(x + textWidth + gap);
    }

private:
    QString m_symbol;
    int m_labelWidth;
    bool m_trailing = false;
    bool m_busy = false;
    QTimer m_spin;
    int m_angle = 90;
};

// A plain button that is only its text (and an optional symbol before it) in a named colour.
class LinkButton : public QAbstractButton
{
public:
    // Tab focus only: a click does not take the focus, but keyboard users can still reach the
    // link.
    LinkButton(const QString &text, Tint tint, int pixelSize, QWidget *parent)
        : QAbstractButton(parent)
        , m_tint(tint)
    {
        setText(text);
        setFont(fontOf(font(), pixelSize));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setSymbol(const QString &symbol, int pixelSize)
    {
        m_symbol = symbol;
        m_symbolSize = pixelSize;
        // The size hint includes the symbol, so the layout must ask for it again.
        updateGeometry();
        update();
    }
    // Stretches to the width it is given, its label on the leading side.
    void setExpanding(bool expanding)
    {
        // Horizontal stretch only; the height always stays at the hint.
        setSizePolicy(expanding ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // The symbol adds its size plus a 6 px gap. The 2 and 4 px extras leave room for the
        // text's edges and the underline.
        const int symbol = m_symbol.isEmpty() ? 0 : m_symbolSize + 6;
        return {symbol + metrics.horizontalAdvance(text()) + 2, metrics.height() + 4};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor ink = colourOf(m_tint, palette());
        // Pressed moves the text 35% toward the window colour.
        if (isDown())
            ink = mix(ink, palette().color(QPalette::Window), 0.35);
        int x = 1;
        if (!m_symbol.isEmpty()) {
            // The symbol is always in the secondary colour, whatever the link's own tint.
            painter.drawPixmap(
                x, (height() - m_symbolSize) / 2,
                hudSymbol(m_symbol, m_symbolSize, colourOf(Tint::secondary, palette()), devicePixelRatioF()));
            x += m_symbolSize + 6;
        }
        QFont shown = font();
        // The underline marks both hover and keyboard focus. enterEvent and leaveEvent repaint so
        // that it appears and disappears.
        shown.setUnderline(underMouse() || hasFocus());
        painter.setFont(shown);
        painter.setPen(ink);
        painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    void enterEvent(QEnterEvent *event) override
    {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    Tint m_tint;
    QString m_symbol;
    int m_symbolSize = 10;
};

// The row above the screens: a marker per step and a bar between neighbours.
class OnboardingProgressRow : public QWidget
{
public:
    // 20 px above the markers, 14 for the check mark and 10 below.
    explicit OnboardingProgressRow(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(20 + 14 + 10);
    }
    void setCurrent(OnboardingStep step)
    {
        m_current = step;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        constexpr int spacing = 8;
        constexpr int check = 14;
        constexpr int connector = 30;
        // Steps are counted from raw value 0 up to the raw value of complete, one marker each.
        const int current = toRaw(m_current);
        const int last = toRaw(OnboardingStep::complete);
        // Steps already done are 14 px check marks, the current step a 10 px dot and later steps 8
        // px dots, so the total width changes as the user moves on.
        const auto markerWidth = [&](int step) { return step < current ? check : step == current ? 10 : 8; };
        int total = 0;
        // Each gap between neighbours adds 8 + 30 + 8 = 46 px, a connector with spacing on both
        // sides.
        for (int step = 0; step <= last; ++step)
            total += markerWidth(step) + (step < last ? 2 * spacing + connector : 0);
        int x = (width() - total) / 2;
        // The centre line of every marker is at 20 + 7 = 27 px.
        const int centreY = 20 + check / 2;
        const QColor green = colourOf(Tint::green, palette());
        const QColor faint = colourOf(Tint::faint, palette());
        for (int step = 0; step <= last; ++step) {
            const int w = markerWidth(step);
            // Done steps get a green check mark, the current step an accent dot, and later steps a
            // faint dot.
            if (step < current) {
                painter.drawPixmap(
                    x, centreY - check / 2,
                    hudSymbol(QStringLiteral("checkmark.circle.fill"), check, green, devicePixelRatioF()));
            } else {
                painter.setPen(Qt::NoPen);
                painter.setBrush(step == current ? colourOf(Tint::accent, palette()) : faint);
                painter.drawEllipse(QRectF(x, centreY - w / 2.0, w, w));
            }
            x += w;
            if (step < last) {
                x += spacing;
                // The connectors up to the current step are green, and the ones after it are
                // faint.
                painter.fillRect(QRectF(x, centreY - 1, connector, 2), step < current ? green : faint);
                x += connector + spacing;
            }
        }
    }

private:
    OnboardingStep m_current = OnboardingStep::login;
};

// Its content on the secondary colour at a tenth, in rounded corners.
class SummaryBox : public QWidget
{
public:
    explicit SummaryBox(QWidget *parent)
        : QWidget(parent)
    {
    }

protected:
    // The fill is the secondary colour at 0.12 opacity, so it stays a light shade on both light
    // and dark windows.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = colourOf(Tint::secondary, palette());
        fill.setAlphaF(0.12);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, fill);
    }
};

} // namespace onboardingui

using namespace onboardingui;

namespace {

// Builds a centred row with a warning symbol one pixel larger than the text and a word-wrapped
// label. The label is returned through text so that refresh can set the message later. The row is
// named name and its label name + "Text".
QWidget *errorRow(Tint iconTint, int pixelSize, Tint textTint, QLabel **text, const char *name, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *icon = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), pixelSize + 1, iconTint, row);
    auto *label = new TintedLabel(QString(), textTint, pixelSize, QFont::Normal, row);
    label->setWordWrap(true);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Text"));
    layout->addStretch(1);
    // Aligned to the top so that the symbol stays beside the first line when the message wraps.
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label);
    layout->addStretch(1);
    *text = label;
    return row;
}

// A spinner over "Waiting for permission...". The spinner's timer runs only while this widget is
// shown.
QWidget *waitingIndicator(const char *name, QWidget *parent)
{
    auto *waiting = new QWidget(parent);
    waiting->setObjectName(QString::fromLatin1(name));
    auto *layout = new QVBoxLayout(waiting);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new OnboardingSpinner(22, Tint::secondary, waiting), 0, Qt::AlignHCenter);
    layout->addWidget(new TintedLabel(QStringLiteral("Waiting for permission..."), Tint::secondary, size::callout,
                                      QFont::Normal, waiting),
                      0, Qt::AlignHCenter);
    return waiting;
}

// Centred and word-wrapped, so long titles and explanations break instead of widening the window.
QLabel *centredText(const QString &text, Tint tint, int pixelSize, QFont::Weight weight, QWidget *parent)
{
    auto *label = new TintedLabel(text, tint, pixelSize, weight, parent);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

// Text with margins on both sides, as a widget of the stack.
QWidget *inset(QWidget *content, int margin, QWidget *parent)
{
    // The holder, not the content, takes the margins. refresh hides the holder through
    // parentWidget() so that the margins disappear along with the row.
    auto *holder = new QWidget(parent);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(margin, 0, margin, 0);
    layout->addWidget(content);
    return holder;
}

OnboardingButton *mainButton(const QString &text, const QString &symbol, int width, const char *name, QWidget *parent)
{
    auto *button = new OnboardingButton(text, symbol, width, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

LinkButton *link(const QString &text, Tint tint, int pixelSize, const char *name, QWidget *parent)
{
    auto *button = new LinkButton(text, tint, pixelSize, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// Takes items from the front until none are left. Widgets are deleted at once; nested layouts are
// emptied first, then deleted as their item.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        else if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

// The shared frame of the three permission screens.
struct PermissionScreen
{
    // screen is the finished page. controls sits between the explanation and the lower stretch;
    // footer sits below that stretch, at the bottom.
    QWidget *screen;
    QVBoxLayout *controls;
    QVBoxLayout *footer;
};

// From top to bottom: a stretch, the accent symbol, the title, the explanation inset by 40, the
// controls, a stretch and the footer. The two stretches keep the content centred vertically.
PermissionScreen permissionScreen(const QString &symbol, const QString &title, const QString &explanation,
                                  QWidget *parent)
{
    auto *screen = new QWidget(parent);
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 20);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(new SymbolLabel(symbol, symbolSize, Tint::accent, screen), 0, Qt::AlignHCenter);
    layout->addWidget(centredText(title, Tint::primary, size::title2, QFont::DemiBold, screen));
    auto *text = centredText(explanation, Tint::secondary, size::body, QFont::Normal, screen);
    text->setObjectName(QStringLiteral("explanation"));
    layout->addWidget(inset(text, 40, screen));
    auto *controls = new QVBoxLayout;
    controls->setSpacing(12);
    layout->addLayout(controls);
    layout->addStretch(1);
    auto *footer = new QVBoxLayout;
    layout->addLayout(footer);
    return {screen, controls, footer};
}

} // namespace

// The screens must be added in step order, because showStep uses the step's raw value as the stack
// index.
OnboardingView::OnboardingView(OnboardingViewModel *viewModel, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("onboarding"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_progress = new OnboardingProgressRow(this);
    m_progress->setContentsMargins(40, 0, 40, 0);
    layout->addWidget(m_progress);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    m_screens = new QStackedWidget(this);
    layout->addWidget(m_screens, 1);

    // In the order of the steps.
    m_screens->addWidget(makeLoginScreen());
    m_screens->addWidget(makeModelScreen());
    m_screens->addWidget(makeAccessibilityScreen());
    m_screens->addWidget(makeMicrophoneScreen());
    m_screens->addWidget(makeScreenRecordingScreen());
    m_screens->addWidget(makeCompletionScreen());

    // From here on every change of the view model reaches the widgets through these two slots.
    connect(m_viewModel, &OnboardingViewModel::stateChanged, this, &OnboardingView::refresh);
    connect(m_viewModel, &OnboardingViewModel::currentStepChanged, this, &OnboardingView::showStep);
    // The first screen appears without a fade, and refresh then sets the initial visibility before
    // the view is ever shown.
    showStep(false);
    refresh();
}

// Fills in the account confirmation only when the caller gave none. The window is held through a
// QPointer, so the callback sees null once the window has been destroyed.
OnboardingView *OnboardingView::install(QWidget *window, OnboardingViewModel::Services services)
{
    if (!services.confirmAccount)
        services.confirmAccount = [window = QPointer<QWidget>(window)](QString account) {
            return confirmSignInAccount(window, std::move(account));
        };
    auto *viewModel = new OnboardingViewModel(std::move(services));
    // The view model is made first because the view's constructor needs it. It is then parented to
    // the view, so it is deleted with the view.
    auto *view = new OnboardingView(viewModel, window);
    viewModel->setParent(view);
    // The window should not have a layout yet, because Qt refuses to install a second one.
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    return view;
}

// The opacity effect exists only while a fade runs; showStep removes it when the animation
// finishes.
bool OnboardingView::isAnimating() const { return m_screens->graphicsEffect() != nullptr; }

QWidget *OnboardingView::makeLoginScreen()
{
    auto *screen = new QWidget(this);
    screen->setObjectName(QStringLiteral("loginScreen"));
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);

    auto *header = new QVBoxLayout;
    header->setSpacing(16);
    auto *logo = new QLabel(screen);
    logo->setPixmap(
        QIcon(QStringLiteral(":/icons/com.quillbend.parlex.svg")).pixmap(QSize(80, 80), devicePixelRatioF()));
    logo->setFixedSize(80, 80);
    header->addWidget(logo, 0, Qt::AlignHCenter);
    header->addWidget(centredText(QStringLiteral("Welcome to Quillbend Parlex"), Tint::primary, size::largeTitle,
                                  QFont::DemiBold, screen));
    header->addWidget(centredText(QStringLiteral("Dictate naturally, type instantly"), Tint::secondary, size::title3,
                                  QFont::Normal, screen));
    layout->addLayout(header);
    layout->addSpacing(40);

    auto *signIn = new QVBoxLayout;
    signIn->setSpacing(16);
    m_signInButton = mainButton(QStringLiteral("Sign In to Get Started"),
                                QStringLiteral("person.crop.circle.badge.checkmark"), 220, "signInButton", screen);
    // Every action goes straight to the view model; the widgets change only in refresh.
    connect(m_signInButton, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::startOAuthLogin);
    signIn->addWidget(m_signInButton, 0, Qt::AlignHCenter);
    auto *cancel = link(QStringLiteral("Cancel"), Tint::secondary, size::callout, "cancelSignIn", screen);
    connect(cancel, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::cancelLogin);
    m_cancelSignIn = cancel;
    signIn->addWidget(cancel, 0, Qt::AlignHCenter);
    // The message under the sign-in button. refresh shows it only when the API key entry is
    // closed.
    m_buttonErrorRow
        = errorRow(Tint::orange, size::callout, Tint::secondary, &m_buttonErrorText, "buttonError", screen);
    signIn->addWidget(inset(m_buttonErrorRow, 60, screen));
    auto *browser = centredText(QStringLiteral("Opens a secure browser window"), Tint::secondary, size::caption,
                                QFont::Normal, screen);
    signIn->addWidget(browser);
    auto *signUpRow = new QHBoxLayout;
    signUpRow->setSpacing(4);
    signUpRow->addStretch(1);
    signUpRow->addWidget(new TintedLabel(QStringLiteral("Don't have an account?"), Tint::secondary, size::caption,
                                         QFont::Normal, screen));
    auto *signUp = link(QStringLiteral("Sign up"), Tint::accent, size::caption, "signUp", screen);
    connect(signUp, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::openSignUpPage);
    signUpRow->addWidget(signUp);
    signUpRow->addStretch(1);
    signIn->addLayout(signUpRow);
    layout->addLayout(signIn);
    layout->addStretch(1);

    // The bottom 30 px margin keeps the key entry off the window's edge.
    auto *keyGroupHolder = new QWidget(screen);
    auto *keyGroup = new QVBoxLayout(keyGroupHolder);
    keyGroup->setContentsMargins(60, 0, 60, 30);
    keyGroup->setSpacing(12);
    auto *toggle
        = link(QStringLiteral("Have an API key?"), Tint::secondary, size::callout, "keyToggle", keyGroupHolder);
    // refresh turns the chevron down while the key entry is open.
    toggle->setSymbol(QStringLiteral("chevron.right"), 10);
    toggle->setExpanding(true);
    connect(toggle, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::toggleManualEntry);
    m_keyToggle = toggle;
    keyGroup->addWidget(toggle);

    m_keyEntry = new QWidget(keyGroupHolder);
    m_keyEntry->setObjectName(QStringLiteral("keyEntry"));
    auto *entry = new QVBoxLayout(m_keyEntry);
    entry->setContentsMargins(16, 0, 0, 0);
    entry->setSpacing(12);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(8);
    m_keyField = new QLineEdit(m_keyEntry);
    m_keyField->setObjectName(QStringLiteral("apiKeyField"));
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setPlaceholderText(QStringLiteral("qb_..."));
    m_keyField->setMinimumHeight(30);
    // textEdited fires only for the user's typing, not for setText, so the text refresh writes
    // back does not loop into the view model.
    connect(m_keyField, &QLineEdit::textEdited, m_viewModel, &OnboardingViewModel::setApiKeyInput);
    fieldRow->addWidget(m_keyField, 1);
    // refresh clears the text while a key is being checked, so only the spinner shows.
    m_connectButton = mainButton(QStringLiteral("Connect"), QString(), 70, "connectButton", m_keyEntry);
    connect(m_connectButton, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::connectWithAPIKey);
    fieldRow->addWidget(m_connectButton);
    entry->addLayout(fieldRow);
    // Red, unlike the orange sign-in error: refresh shows this row instead of that one while the
    // key entry is open.
    m_fieldErrorRow = errorRow(Tint::red, size::caption, Tint::red, &m_fieldErrorText, "fieldError", m_keyEntry);
    // A minimum width of 300 makes the text wrap at the row's width rather than at its narrowest.
    m_fieldErrorText->setMinimumWidth(300);
    entry->addWidget(m_fieldErrorRow);
    keyGroup->addWidget(m_keyEntry);
    layout->addWidget(keyGroupHolder);
    return screen;
}

QWidget *OnboardingView::makeModelScreen()
{
    auto *screen = new QWidget(this);
    screen->setObjectName(QStringLiteral("modelScreen"));
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 20);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(new SymbolLabel(QStringLiteral("arrow.down.circle.fill"), symbolSize, Tint::accent, screen), 0,
                      Qt::AlignHCenter);
    layout->addWidget(
        centredText(QStringLiteral("Enhance Dictation Quality"), Tint::primary, size::title2, QFont::DemiBold, screen));
    layout->addWidget(inset(centredText(QStringLiteral("A recommended speech model (Small, ~466 MB) provides better "
                                                       "accuracy than the built-in model. Download runs in the "
                                                       "background while you finish setup."),
                                        Tint::secondary, size::body, QFont::Normal, screen),
                            40, screen));
    // Shown only while the recommended model downloads; refresh adds the percentage when it is
    // known.
    m_downloadingRow = new QWidget(screen);
    m_downloadingRow->setObjectName(QStringLiteral("downloading"));
    auto *row = new QHBoxLayout(m_downloadingRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(new OnboardingSpinner(16, Tint::secondary, m_downloadingRow));
    m_downloadingText = new TintedLabel(QStringLiteral("Downloading..."), Tint::secondary, size::callout, QFont::Normal,
                                        m_downloadingRow);
    m_downloadingText->setObjectName(QStringLiteral("downloadingText"));
    row->addWidget(m_downloadingText);
    row->addStretch(1);
    layout->addWidget(m_downloadingRow);
    m_downloadErrorRow = errorRow(Tint::red, size::callout, Tint::red, &m_downloadErrorText, "downloadError", screen);
    // Wrapped on the row's width, not on the narrowest the words allow.
    m_downloadErrorText->setMinimumWidth(360);
    layout->addWidget(inset(m_downloadErrorRow, 40, screen));
    // After a failure, refresh renames this button to "Retry" and gives it a clockwise arrow.
    m_downloadButton = mainButton(QStringLiteral("Download in Background"), QStringLiteral("arrow.down.circle"), 220,
                                  "downloadButton", screen);
    connect(m_downloadButton, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::startModelDownload);
    layout->addWidget(m_downloadButton, 0, Qt::AlignHCenter);
    // The download goes on while the user finishes the setup.
    m_continueButton
        = mainButton(QStringLiteral("Continue"), QStringLiteral("arrow.right"), 220, "continueAfterDownload", screen);
    connect(m_continueButton, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::continueAfterModelDownload);
    layout->addWidget(m_continueButton, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    auto *skip = link(QStringLiteral("Skip for now"), Tint::secondary, size::callout, "skipModel", screen);
    connect(skip, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::skipModelDownload);
    m_skipModel = skip;
    layout->addWidget(skip, 0, Qt::AlignHCenter);
    return screen;
}

// The problem text is read once, here. When it is empty, m_missingPiece stays null, and refresh
// checks for that.
QWidget *OnboardingView::makeAccessibilityScreen()
{
    PermissionScreen parts = permissionScreen(
        QStringLiteral("accessibility"), QStringLiteral("Accessibility Permission Required"),
        QStringLiteral("Quillbend Parlex needs Accessibility access to detect keyboard shortcuts and insert dictated "
                       "text into your apps."),
        this);
    parts.screen->setObjectName(QStringLiteral("accessibilityScreen"));
    // What this desktop lacks, in the words of the shortcut alert.
    if (!m_viewModel->accessibilityProblem().isEmpty()) {
        auto *problem = centredText(m_viewModel->accessibilityProblem(), Tint::primary, size::callout, QFont::Normal,
                                    parts.screen);
        problem->setObjectName(QStringLiteral("missingPiece"));
        m_missingPiece = inset(problem, 40, parts.screen);
        parts.controls->addWidget(m_missingPiece);
    }

    // Shown instead of the waiting indicator and Check Again when the view model says a restart is
    // needed.
    m_restartPrompt = new QWidget(parts.screen);
    m_restartPrompt->setObjectName(QStringLiteral("restartPrompt"));
    auto *prompt = new QVBoxLayout(m_restartPrompt);
    prompt->setContentsMargins(0, 0, 0, 0);
    prompt->setSpacing(12);
    auto *warning = new QHBoxLayout;
    warning->setSpacing(6);
    warning->addStretch(1);
    warning->addWidget(
        new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 14, Tint::orange, m_restartPrompt));
    warning->addWidget(new TintedLabel(QStringLiteral("Restart required to activate keyboard shortcuts"), Tint::primary,
                                       size::callout, QFont::Normal, m_restartPrompt));
    warning->addStretch(1);
    prompt->addLayout(warning);
    auto *restart = mainButton(QStringLiteral("Restart Quillbend Parlex"), QStringLiteral("arrow.clockwise"), 220,
                               "restartButton", m_restartPrompt);
    connect(restart, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::relaunchApplication);
    prompt->addWidget(restart, 0, Qt::AlignHCenter);
    parts.controls->addWidget(m_restartPrompt);

    // The waiting indicator and Check Again take turns in the same place, depending on whether the
    // permission is being polled.
    m_accessibilityWaiting = waitingIndicator("accessibilityWaiting", parts.screen);
    parts.controls->addWidget(m_accessibilityWaiting);
    m_checkAgainButton
        = mainButton(QStringLiteral("Check Again"), QStringLiteral("arrow.clockwise"), 180, "checkAgain", parts.screen);
    connect(m_checkAgainButton, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::checkAccessibilityAgain);
    parts.controls->addWidget(m_checkAgainButton, 0, Qt::AlignHCenter);

    parts.footer->addWidget(centredText(QStringLiteral("This permission is required for Quillbend Parlex to work"),
                                        Tint::secondary, size::caption, QFont::Normal, parts.screen));
    return parts.screen;
}

// Has no widget that refresh changes; its buttons only forward to the view model.
QWidget *OnboardingView::makeMicrophoneScreen()
{
    PermissionScreen parts = permissionScreen(
        QStringLiteral("mic.fill"), QStringLiteral("Microphone Access Recommended"),
        QStringLiteral("Enable microphone to dictate naturally with Push-to-Talk and continuous Dictation mode."),
        this);
    parts.screen->setObjectName(QStringLiteral("microphoneScreen"));
    auto *enable = mainButton(QStringLiteral("Enable Microphone"), QStringLiteral("mic.fill"), 180, "enableMicrophone",
                              parts.screen);
    connect(enable, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::requestMicrophoneAccess);
    parts.controls->addWidget(enable, 0, Qt::AlignHCenter);
    auto *skip = link(QStringLiteral("Skip for now"), Tint::secondary, size::callout, "skipMicrophone", parts.screen);
    connect(skip, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::skipMicrophone);
    parts.footer->addWidget(skip, 0, Qt::AlignHCenter);
    return parts.screen;
}

QWidget *OnboardingView::makeScreenRecordingScreen()
{
    PermissionScreen parts = permissionScreen(
        QStringLiteral("rectangle.dashed.badge.record"), QStringLiteral("Screen Context Recommended"),
        QStringLiteral("Allow screen reading to give Quillbend Parlex context about what you're working on for better "
                       "dictation."),
        this);
    parts.screen->setObjectName(QStringLiteral("screenRecordingScreen"));
    m_screenWaiting = waitingIndicator("screenWaiting", parts.screen);
    parts.controls->addWidget(m_screenWaiting);
    m_enableScreenButton = mainButton(QStringLiteral("Enable Screen Recording"), QStringLiteral("gear"), 200,
                                      "enableScreenRecording", parts.screen);
    // Handled by the view rather than the view model, because the consent dialog needs a window to
    // belong to.
    connect(m_enableScreenButton, &QAbstractButton::clicked, this, &OnboardingView::enableScreenRecording);
    parts.controls->addWidget(m_enableScreenButton, 0, Qt::AlignHCenter);
    auto *skip
        = link(QStringLiteral("Skip for now"), Tint::secondary, size::callout, "skipScreenRecording", parts.screen);
    connect(skip, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::skipScreenRecording);
    parts.footer->addWidget(skip, 0, Qt::AlignHCenter);
    return parts.screen;
}

QWidget *OnboardingView::makeCompletionScreen()
{
    auto *screen = new QWidget(this);
    screen->setObjectName(QStringLiteral("completionScreen"));
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(40, 0, 40, 20);
    layout->setSpacing(20);
    layout->addStretch(1);
    layout->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle.fill"), symbolSize, Tint::green, screen), 0,
                      Qt::AlignHCenter);
    layout->addWidget(
        centredText(QStringLiteral("You're All Set!"), Tint::primary, size::title, QFont::DemiBold, screen));

    auto *permissions = new SummaryBox(screen);
    m_permissionRows = new QVBoxLayout(permissions);
    m_permissionRows->setContentsMargins(14, 12, 14, 12);
    m_permissionRows->setSpacing(8);
    layout->addWidget(permissions);

    auto *shortcuts = new SummaryBox(screen);
    m_shortcutRows = new QVBoxLayout(shortcuts);
    m_shortcutRows->setContentsMargins(14, 12, 14, 12);
    m_shortcutRows->setSpacing(12);
    layout->addWidget(shortcuts);

    auto *customize
        = link(QStringLiteral("Customize Shortcuts"), Tint::accent, size::callout, "customizeShortcuts", screen);
    connect(customize, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::customizeShortcuts);
    layout->addWidget(customize, 0, Qt::AlignHCenter);
    auto *start
        = mainButton(QStringLiteral("Start Dictating"), QStringLiteral("arrow.right"), 200, "startDictating", screen);
    start->setTrailingSymbol(true);
    connect(start, &QAbstractButton::clicked, m_viewModel, &OnboardingViewModel::completeOnboarding);
    layout->addWidget(start, 0, Qt::AlignHCenter);
    return screen;
}

void OnboardingView::enableScreenRecording()
{
    // Each press makes a new dialog on the top-level window and keeps a pointer to it.
    auto *dialog = new ScreenTextConsentDialog(m_viewModel->permissions(), window());
    m_consentDialog = dialog;
    // The view model is the connection's context, so the lambda never runs after the view model is
    // gone. Only a refusal is passed on.
    connect(dialog, &ScreenTextConsentDialog::answered, m_viewModel, [viewModel = m_viewModel](bool granted) {
        // Refused: the button comes back, so a later press asks again.
        if (!granted)
            viewModel->screenTextRefused();
    });
    // open returns at once, so polling starts while the dialog is still waiting for an answer.
    dialog->open();
    m_viewModel->startScreenRecordingPolling();
}

void OnboardingView::showStep(bool animated)
{
    // The screen and the progress row always change together, fade or not.
    m_screens->setCurrentIndex(toRaw(m_viewModel->currentStep()));
    m_progress->setCurrent(m_viewModel->currentStep());
    // A hidden view switches without a fade, so no effect is left on a view that nobody sees.
    if (!animated || !isVisible())
        return;
    auto *effect = new QGraphicsOpacityEffect(m_screens);
    // Installing an effect deletes any earlier one, and with it that fade's animation, which is
    // its child. A step change during a fade therefore starts a fresh fade.
    m_screens->setGraphicsEffect(effect);
    auto *fade = new QPropertyAnimation(effect, "opacity", effect);
    // The new screen fades in from transparent to opaque over 220 ms, fast at first and slowing at
    // the end.
    fade->setDuration(220);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QPropertyAnimation::finished, m_screens,
            [screens = m_screens] { screens->setGraphicsEffect(nullptr); });
    fade->start();
}

// Works out every widget's state again from the view model on each call, so calls can repeat and
// come in any order.
void OnboardingView::refresh()
{
    const OnboardingViewModel &vm = *m_viewModel;

    // While signing in, the button is disabled and shows the spinner, and Cancel appears.
    m_signInButton->setEnabled(!vm.isLoggingIn());
    m_signInButton->setBusy(vm.isLoggingIn());
    m_cancelSignIn->setVisible(vm.isLoggingIn());
    // Both error labels get the same message; the two lines below decide which of them shows.
    m_buttonErrorText->setText(vm.errorMessage());
    m_fieldErrorText->setText(vm.errorMessage());
    m_buttonErrorRow->parentWidget()->setVisible(vm.showError() && !vm.showManualEntry());
    m_fieldErrorRow->setVisible(vm.showError() && vm.showManualEntry());
    // m_keyToggle always holds the LinkButton made in makeLoginScreen.
    static_cast<LinkButton *>(m_keyToggle)
        ->setSymbol(vm.showManualEntry() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 10);
    m_keyEntry->setVisible(vm.showManualEntry());
    // Written only when the text differs, because setText moves the cursor to the end and clears
    // undo; this avoids doing that on every keystroke.
    if (m_keyField->text() != vm.apiKeyInput())
        m_keyField->setText(vm.apiKeyInput());
    m_keyField->setEnabled(!vm.isValidating());
    // Connect works only with a key entered and no check running.
    m_connectButton->setEnabled(!vm.apiKeyInput().isEmpty() && !vm.isValidating());
    m_connectButton->setBusy(vm.isValidating());
    m_connectButton->setText(vm.isValidating() ? QString() : QStringLiteral("Connect"));

    const bool downloading = vm.isDownloadingRecommendedModel();
    // A failure shows only when no download runs; a new download hides the last error.
    const bool failed = !downloading && !vm.modelDownloadError().isEmpty();
    m_downloadingRow->setVisible(downloading);
    // Progress is a fraction: 0.426 shows "Downloading... 43%". Without a known value the text has
    // no number.
    if (const std::optional<double> progress = vm.recommendedModelProgress(); downloading && progress)
        m_downloadingText->setText(QStringLiteral("Downloading... %1%").arg(qRound(*progress * 100)));
    else
        m_downloadingText->setText(QStringLiteral("Downloading..."));
    // The error text sits in an inset holder; hiding that holder also removes its margins.
    m_downloadErrorRow->parentWidget()->setVisible(failed);
    m_downloadErrorText->setText(vm.modelDownloadError());
    m_downloadButton->setVisible(!downloading);
    m_downloadButton->setText(failed ? QStringLiteral("Retry") : QStringLiteral("Download in Background"));
    // m_downloadButton always holds the OnboardingButton made by mainButton.
    static_cast<onboardingui::OnboardingButton *>(m_downloadButton)
        ->setSymbol(failed ? QStringLiteral("arrow.clockwise") : QStringLiteral("arrow.down.circle"));
    m_continueButton->setVisible(downloading);
    // Skipping is offered only before a download starts.
    m_skipModel->setVisible(!downloading);

    // The three faces, in this order; with the relaunch prompt nothing is missing any more.
    if (m_missingPiece)
        m_missingPiece->setVisible(!vm.needsRestart());
    m_restartPrompt->setVisible(vm.needsRestart());
    // With no restart needed, the waiting indicator shows while polling and Check Again shows
    // otherwise, never both.
    m_accessibilityWaiting->setVisible(!vm.needsRestart() && vm.isPollingPermission());
    m_checkAgainButton->setVisible(!vm.needsRestart() && !vm.isPollingPermission());

    // Uses the same polling flag as the accessibility screen, so the waiting indicator takes the
    // place of the enable button once consent is asked.
    m_screenWaiting->setVisible(vm.isPollingPermission());
    m_enableScreenButton->setVisible(!vm.isPollingPermission());

    // The summaries are rebuilt on every state change while on the completion screen, so they show
    // the latest choices.
    if (vm.currentStep() == OnboardingStep::complete)
        refreshSummaries();
}

// Empties both boxes and fills them again. The Accessibility row is always marked Enabled; the
// other two say Skipped when the user skipped them.
void OnboardingView::refreshSummaries()
{
    clearLayout(m_permissionRows);
    QWidget *permissionBox = m_permissionRows->parentWidget();
    const struct
    {
        const char *label;
        bool granted;
    } rows[] = {
        {"Accessibility", true},
        {"Microphone", !m_viewModel->skippedMicrophone()},
        {"Screen Recording", !m_viewModel->skippedScreenRecording()},
    };
    for (const auto &row : rows) {
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        const Tint tint = row.granted ? Tint::green : Tint::orange;
        line->addWidget(
            new SymbolLabel(row.granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"),
                            15, tint, permissionBox));
        line->addWidget(
            new TintedLabel(QString::fromLatin1(row.label), Tint::primary, size::body, QFont::Normal, permissionBox));
        line->addStretch(1);
        auto *status = new TintedLabel(row.granted ? QStringLiteral("Enabled") : QStringLiteral("Skipped"), tint,
                                       size::callout, QFont::Normal, permissionBox);
        // Named after its row, for example "Microphone status".
        status->setObjectName(QString::fromLatin1(row.label) + QStringLiteral(" status"));
        line->addWidget(status);
        m_permissionRows->addLayout(line);
    }

    clearLayout(m_shortcutRows);
    QWidget *shortcutBox = m_shortcutRows->parentWidget();
    m_shortcutRows->addWidget(centredText(QStringLiteral("Your dictation shortcuts:"), Tint::primary, size::body,
                                          QFont::DemiBold, shortcutBox));
    // Each row has a secondary-coloured label on the left and, pushed right by the stretch, the
    // shortcut in the system's fixed-width font at body size.
    const auto addRow = [&](const QString &label, const QString &value) {
        auto *line = new QHBoxLayout;
        line->addWidget(new TintedLabel(label, Tint::secondary, size::body, QFont::Normal, shortcutBox));
        line->addStretch(1);
        auto *text = new TintedLabel(value, Tint::primary, size::body, QFont::Normal, shortcutBox);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(size::body);
        text->setFont(mono);
        // Named after its row, for example "Dictation shortcut".
        text->setObjectName(label + QStringLiteral(" shortcut"));
        line->addWidget(text);
        m_shortcutRows->addLayout(line);
    };
    const QString dictation = m_viewModel->dictationShortcut();
    // Dictation always gets a row, reading "Not configured" when it has no shortcut. Paste Last
    // gets one only when it has a shortcut.
    addRow(QStringLiteral("Dictation"), dictation.isEmpty() ? QStringLiteral("Not configured") : dictation);
    if (const QString pasteLast = m_viewModel->pasteLastShortcut(); !pasteLast.isEmpty())
        addRow(QStringLiteral("Paste Last"), pasteLast);
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window restored from the task bar was never closed.
    if (!event->spontaneous())
        m_viewModel->contentShown();
}

void OnboardingView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // As with showing: minimising is a spontaneous hide and is not reported; only a hide from the
    // application itself reaches the view model.
    if (!event->spontaneous())
        m_viewModel->contentHidden();
}

void OnboardingView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A theme change repaints the widgets that paint themselves; the tinted labels update through
    // their own change events.
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void OnboardingView::applyColours()
{
    // The painted parts read the palette when they paint.
    update();
}

} // namespace quill
