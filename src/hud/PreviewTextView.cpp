/*
 * Shows a preview text in a read-only QTextBrowser whose height follows the wrapped document
 * between a minimum and a settable limit, with a thin scrollbar of its own laid over the right
 * edge and kept in step both ways with the browser's hidden one. A row of HudButtons sends Cancel,
 * Copy and Insert to the DictationHUDViewModel, and the model's streaming and waiting signals
 * relabel and enable them. A direct copy and the model's previewReadyToCopy signal both end in
 * copyAndClose. The tint behind the text is painted by this widget, since the browser draws no
 * background.
 */
#include "hud/PreviewTextView.h"

#include "dictation/DictationHUDViewModel.h"
#include "hud/AdaptiveColors.h"
#include "hud/HudButton.h"
#include "platform/Pasteboard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextFrame>
#include <QVBoxLayout>

namespace quill {

namespace {

// The buttons' background: the secondary colour at 0.15, resolved against the palette each time a
// button paints.
QColor secondaryWash(const QPalette &palette) { return HudColors::withOpacity(HudColors::secondary(palette), 0.15); }

// Writes the colour's four 0–255 channels as integers into an rgba(...) string for the scrollbar's
// style sheet.
QString rgba(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// 4 px above and below the text, none on the left; on the right the room of the bar laid over
// the edge, so that no word runs under it.
void insetDocument(QTextDocument *document)
{
    // Starts from the root frame's own format so its other properties stay; setMargin(0) zeroes
    // the left side, then top, bottom and right are set over it.
    QTextFrameFormat format = document->rootFrame()->frameFormat();
    format.setMargin(0);
    format.setTopMargin(PreviewTextView::textInset);
    format.setBottomMargin(PreviewTextView::textInset);
    // 6 px of bar plus 3 px, so 9 px of room on the right.
    format.setRightMargin(PreviewTextView::scrollBarWidth + 3);
    document->rootFrame()->setFrameFormat(format);
}

} // namespace

PreviewTextView::PreviewTextView(DictationHUDViewModel &viewModel, Pasteboard *pasteboard, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_pasteboard(pasteboard)
    , m_textArea(new QTextBrowser(this))
    , m_overlayBar(nullptr)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    m_textArea->setObjectName(QStringLiteral("previewText"));
    m_textArea->setFocusPolicy(Qt::NoFocus);
    m_textArea->setFrameShape(QFrame::NoFrame);
    m_textArea->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_textArea->setOpenLinks(false);
    m_textArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The built-in bar would take width and bring arrows: a thin one lies over the text instead.
    m_textArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The tint is painted behind the text area, which draws no background of its own.
    m_textArea->setAutoFillBackground(false);
    m_textArea->viewport()->setAutoFillBackground(false);
    // The viewport's resizes are watched so that eventFilter can move the overlay bar whenever the
    // text area changes size.
    m_textArea->viewport()->installEventFilter(this);
    // Set before any text, so the first height measurement already counts the insets.
    insetDocument(m_textArea->document());
    QFont textFont = font();
    textFont.setPixelSize(13);
    m_textArea->setFont(textFont);
    layout->addWidget(m_textArea);

    // A child of the text area, not of the layout, so it lies over the text; hidden until the
    // range shows there is something to scroll.
    m_overlayBar = new QScrollBar(Qt::Vertical, m_textArea);
    m_overlayBar->setObjectName(QStringLiteral("previewScrollBar"));
    m_overlayBar->setFocusPolicy(Qt::NoFocus);
    m_overlayBar->hide();
    QScrollBar *inner = m_textArea->verticalScrollBar();
    // The browser's own bar, though hidden, still holds the scroll range: each change of it is
    // copied to the overlay bar, with its steps, and the bar shows only when maximum exceeds
    // minimum.
    connect(inner, &QScrollBar::rangeChanged, this, [this](int minimum, int maximum) {
        m_overlayBar->setRange(minimum, maximum);
        m_overlayBar->setPageStep(m_textArea->verticalScrollBar()->pageStep());
        m_overlayBar->setSingleStep(m_textArea->verticalScrollBar()->singleStep());
        m_overlayBar->setVisible(maximum > minimum);
        placeOverlayBar();
    });
    // The two bars set each other's value; setValue emits valueChanged only when the value
    // differs, so the pair settles instead of looping.
    connect(inner, &QScrollBar::valueChanged, m_overlayBar, &QScrollBar::setValue);
    connect(m_overlayBar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    // Each button gets 6 px padding above and below, `horizontal` on each side, an 11 px symbol
    // when one is named, and primary text on the secondary wash.
    const auto makeButton = [this](const QString &name, const QString &text, const QString &symbol, int horizontal) {
        auto *button = new HudButton(this);
        button->setObjectName(name);
        button->setText(text);
        if (!symbol.isEmpty())
            button->setSymbol(symbol, 11);
        button->setPadding(QMargins(horizontal, 6, horizontal, 6));
        button->setForeground(&HudColors::primary);
        button->setBackground(&secondaryWash);
        return button;
    };
    auto *cancelButton = makeButton(QStringLiteral("previewCancel"), QStringLiteral("Cancel"), QString(), 10);
    auto *copyButton
        = makeButton(QStringLiteral("previewCopy"), QStringLiteral("Copy"), QStringLiteral("doc.on.doc"), 10);
    auto *insertButton
        = makeButton(QStringLiteral("previewInsert"), QStringLiteral("Insert"), QStringLiteral("text.insert"), 12);
    // Insert overrides makeButton's colours: white on the accent colour.
    insertButton->setForeground([](const QPalette &) { return QColor(Qt::white); });
    insertButton->setBackground(&HudColors::accent);
    buttons->addWidget(cancelButton);
    // The stretch pushes Cancel to the left and Copy and Insert to the right.
    buttons->addStretch(1);
    buttons->addWidget(copyButton);
    buttons->addWidget(insertButton);
    layout->addLayout(buttons);

    // Both labels of each button fit it: the buttons keep their places when the answer ends.
    copyButton->setTextsToFit({QStringLiteral("Copy"), QStringLiteral("Copy when done")});
    insertButton->setTextsToFit({QStringLiteral("Insert"), QStringLiteral("Insert when done")});
    // Kept for refreshButtons, which relabels and enables these two.
    m_copyButton = copyButton;
    m_insertButton = insertButton;

    connect(cancelButton, &QAbstractButton::clicked, this, &PreviewTextView::cancel);
    connect(copyButton, &QAbstractButton::clicked, this, &PreviewTextView::copy);
    connect(insertButton, &QAbstractButton::clicked, this, &PreviewTextView::insert);
    // Both model signals rerun refreshButtons; previewReadyToCopy hands its text straight to
    // copyAndClose.
    connect(&m_viewModel, &DictationHUDViewModel::isStreamingPreviewChanged, this, &PreviewTextView::refreshButtons);
    connect(&m_viewModel, &DictationHUDViewModel::previewActionWaitingChanged, this, &PreviewTextView::refreshButtons);
    connect(&m_viewModel, &DictationHUDViewModel::previewReadyToCopy, this, &PreviewTextView::copyAndClose);
    // Run once here, after every child exists, because the handlers above fire only on later
    // changes.
    applyColors();
    updateTextHeight();
    refreshButtons();
}

void PreviewTextView::refreshButtons()
{
    // While the answer still streams the buttons say they take the whole of it; once one is
    // pressed, neither takes another press.
    const bool coming = m_viewModel.isStreamingPreview();
    m_copyButton->setText(coming ? QStringLiteral("Copy when done") : QStringLiteral("Copy"));
    m_insertButton->setText(coming ? QStringLiteral("Insert when done") : QStringLiteral("Insert"));
    // Any pending action, whatever its value, disables both Copy and Insert.
    const bool waiting = m_viewModel.previewActionWaiting().has_value();
    m_copyButton->setEnabled(!waiting);
    m_insertButton->setEnabled(!waiting);
}

QColor PreviewTextView::textBackground(const QPalette &palette)
{
    return HudColors::withOpacity(HudColors::secondary(palette), 0.05);
}

void PreviewTextView::setText(const QString &text)
{
    // Identical text returns early, so an unchanged stream update neither resets the document nor
    // touches the scroll position.
    if (m_textArea->toPlainText() == text)
        return;
    // The place is saved before the document is replaced and restored after the new height is set;
    // setValue clamps, so a reader at 120 stays at 120 as lines arrive, or lands at the new
    // maximum if the text got shorter.
    const int place = m_textArea->verticalScrollBar()->value();
    m_textArea->setPlainText(text);
    // Applied again so the margins hold for the new contents.
    insetDocument(m_textArea->document());
    updateTextHeight();
    m_textArea->verticalScrollBar()->setValue(place);
}

void PreviewTextView::scrollToTop() { m_textArea->verticalScrollBar()->setValue(0); }

void PreviewTextView::setTextHeightLimit(int limit)
{
    // Clamped to 40–150: a limit of 20 becomes 40, 300 becomes 150, 90 stays 90.
    m_heightLimit = std::clamp(limit, minimumTextHeight, maximumTextHeight);
    updateTextHeight();
}

int PreviewTextView::textAreaHeight() const { return m_textArea->height(); }

void PreviewTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width rewraps the text, so the height is measured again.
    updateTextHeight();
}

bool PreviewTextView::eventFilter(QObject *watched, QEvent *event)
{
    // Only the viewport's resize moves the bar; every event still goes on to the base filter, so
    // nothing is swallowed here.
    if (watched == m_textArea->viewport() && event->type() == QEvent::Resize)
        placeOverlayBar();
    return QWidget::eventFilter(watched, event);
}

void PreviewTextView::placeOverlayBar()
{
    const QRect area = m_textArea->rect();
    // In the text area's coordinates, 1 px in from the right and 2 px from top and bottom: a 200 ×
    // 80 area gives a 6 × 76 bar at (192, 2).
    m_overlayBar->setGeometry(area.right() - scrollBarWidth - 1, area.top() + 2, scrollBarWidth, area.height() - 4);
    // Raised so it stays above the viewport, a sibling created before it.
    m_overlayBar->raise();
}

void PreviewTextView::updateTextHeight()
{
    QTextDocument *document = m_textArea->document();
    // The document wraps at the viewport's width, so its size is the wrapped height with the top
    // and bottom insets.
    document->setTextWidth(m_textArea->viewport()->width());
    const int wanted = int(std::ceil(document->size().height()));
    // A document 212.3 px high rounds up to 213 and, under the default limit of 150, is held at
    // 150 while the rest scrolls; a short one is held at 40.
    m_textArea->setFixedHeight(std::clamp(wanted, minimumTextHeight, m_heightLimit));
}

void PreviewTextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The text colour and the bar's style sheet come from the palette, so a palette change
    // recomputes them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColors();
}

void PreviewTextView::applyColors()
{
    // The text in the primary colour; the bar's handle in the text colour, no groove, no arrows.
    QPalette textPalette = m_textArea->palette();
    // Read from this widget's palette but written into the text area's own copy, so only its Text
    // role changes.
    textPalette.setColor(QPalette::Text, HudColors::primary(palette()));
    m_textArea->setPalette(textPalette);
    // The handle is the primary colour at 0.3, and at 0.5 while hovered or pressed.
    const QColor handle = HudColors::withOpacity(HudColors::primary(palette()), 0.3);
    const QColor pressed = HudColors::withOpacity(HudColors::primary(palette()), 0.5);
    // The bar is scrollBarWidth wide with a radius of half that, so the handle is fully round; the
    // arrow buttons are zero high and the pages draw nothing.
    m_overlayBar->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: %1px; margin: 0; border: none; }"
                       "QScrollBar::handle:vertical { background: %2; border-radius: %3px; min-height: 20px; }"
                       "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: %4; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
                       " { height: 0; border: none; background: none; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(scrollBarWidth)
            .arg(rgba(handle))
            .arg(scrollBarWidth / 2)
            .arg(rgba(pressed)));
    // Repaints the tint, which also comes from the palette.
    update();
}

void PreviewTextView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tint;
    // The text area is a direct child, so its geometry is already in this widget's coordinates;
    // the button row gets no tint.
    tint.addRoundedRect(QRectF(m_textArea->geometry()), cornerRadius, cornerRadius);
    painter.fillPath(tint, textBackground(palette()));
}

void PreviewTextView::cancel()
{
    // The model drops the preview first; onDismiss, when set, runs after.
    m_viewModel.dismissPreview();
    if (m_viewModel.onDismiss)
        m_viewModel.onDismiss();
}

void PreviewTextView::copy()
{
    // The text of the state at the click, not what the view was built with; a streaming answer
    // is copied once it is whole.
    if (m_viewModel.copyPreviewWhenWhole()) {
        const QString text = m_viewModel.state().text;
        copyAndClose(text);
    }
}

void PreviewTextView::copyAndClose(const QString &text)
{
    // Without a pasteboard nothing is written, but the copy is still recorded and the preview
    // still closed.
    if (m_pasteboard)
        m_pasteboard->write({{QStringLiteral("text/plain"), text.toUtf8()}}, Pasteboard::WriteKind::userCopy);
    m_viewModel.recordPreviewCopy(text);
    // The model is reset before onDismiss runs.
    m_viewModel.reset();
    if (m_viewModel.onDismiss)
        m_viewModel.onDismiss();
}

// Insert goes straight to the model; unlike Cancel and Copy, this view calls no onDismiss itself.
void PreviewTextView::insert() { m_viewModel.insertPreview(); }

} // namespace quill
