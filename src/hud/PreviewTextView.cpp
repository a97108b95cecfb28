#include "hud/PreviewTextView.h"

#include "dictation/DictationHUDViewModel.h"
#include "hud/AdaptiveColors.h"
#include "hud/HudButton.h"
#include "platform/Pasteboard.h"
#include "settings/DebugLog.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace quill {

namespace {

QColor secondaryWash(const QPalette &palette) { return HudColors::withOpacity(HudColors::secondary(palette), 0.15); }

} // namespace

PreviewTextView::PreviewTextView(DictationHUDViewModel &viewModel, Pasteboard *pasteboard, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_pasteboard(pasteboard)
    , m_textArea(new QTextBrowser(this))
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
    m_textArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textArea->document()->setDocumentMargin(4);
    QFont textFont = font();
    textFont.setPixelSize(13);
    m_textArea->setFont(textFont);
    m_textArea->setStyleSheet(
        QStringLiteral("QTextBrowser { border-radius: 6px; background: palette(base); color: palette(text); }"));
    layout->addWidget(m_textArea);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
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
    insertButton->setForeground([](const QPalette &) { return QColor(Qt::white); });
    insertButton->setBackground(&HudColors::accent);
    buttons->addWidget(cancelButton);
    buttons->addStretch(1);
    buttons->addWidget(copyButton);
    buttons->addWidget(insertButton);
    layout->addLayout(buttons);

    connect(cancelButton, &QAbstractButton::clicked, this, &PreviewTextView::cancel);
    connect(copyButton, &QAbstractButton::clicked, this, &PreviewTextView::copy);
    connect(insertButton, &QAbstractButton::clicked, this, &PreviewTextView::insert);
    updateTextHeight();
}

void PreviewTextView::setText(const QString &text)
{
    if (m_textArea->toPlainText() == text)
        return;
    QScrollBar *bar = m_textArea->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    m_textArea->setPlainText(text);
    // A streamed preview keeps its newest words in sight.
    if (atEnd)
        bar->setValue(bar->maximum());
    updateTextHeight();
}

void PreviewTextView::setTextHeightLimit(int limit)
{
    m_heightLimit = std::clamp(limit, minimumTextHeight, maximumTextHeight);
    updateTextHeight();
}

int PreviewTextView::textAreaHeight() const { return m_textArea->height(); }

void PreviewTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTextHeight();
}

void PreviewTextView::updateTextHeight()
{
    QTextDocument *document = m_textArea->document();
    document->setTextWidth(m_textArea->viewport()->width());
    const int wanted = int(std::ceil(document->size().height()));
    m_textArea->setFixedHeight(std::clamp(wanted, minimumTextHeight, m_heightLimit));
}

void PreviewTextView::cancel()
{
    m_viewModel.reset();
    if (m_viewModel.onDismiss)
        m_viewModel.onDismiss();
}

void PreviewTextView::copy()
{
    // The text of the state at the click, not what the view was built with.
    const DictationState state = m_viewModel.state();
    if (!state.is(DictationState::Kind::previewing))
        return;
    if (m_pasteboard)
        m_pasteboard->write({{QStringLiteral("text/plain"), state.text.toUtf8()}}, Pasteboard::WriteKind::own);
    m_viewModel.reset();
    if (m_viewModel.onDismiss)
        m_viewModel.onDismiss();
}

void PreviewTextView::insert()
{
    const DictationState state = m_viewModel.state();
    if (!state.is(DictationState::Kind::previewing))
        return;
    if (m_viewModel.onTransitionFromPreview)
        m_viewModel.onTransitionFromPreview();
    m_viewModel.insertText(state.text);
}

} // namespace quill
