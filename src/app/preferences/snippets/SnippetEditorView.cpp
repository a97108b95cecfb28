/*
 * Builds the modal sheet for one snippet from the EditorValues it is given: a title, the trigger
 * field, a monospaced editor inside a drawn outline, the Enabled box and the buttons.
 * SnippetsPreferencesViewModel::canSave decides whether Save is enabled, and it is re-run on every
 * edit to either text. A click on Save checks canSave once more and reads the values. It then
 * closes the dialog with accept() and only after that emits saveRequested. Cancel rejects the
 * dialog and emits nothing, so no values leave it. The height is fixed only once the whole layout
 * exists, so it can respect the layout's minimum.
 */
#include "app/preferences/snippets/SnippetEditorView.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quill {

namespace {

// The editor's outline: a 1-point rounded rectangle in the secondary colour at 20 %.
class OutlinedBox final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor stroke = secondaryColor(palette());
        stroke.setAlphaF(0.2f);
        painter.setPen(QPen(stroke, 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1-pixel stroke on pixel centres inside the widget. Without
        // it, half of the line would be clipped at the edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

QLabel *subheadline(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so a heading is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, TextStyle::callout);
    return label;
}

} // namespace

SnippetEditorView::SnippetEditorView(const SnippetsPreferencesViewModel::EditorValues &values, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("snippetEditor"));
    setWindowTitle(values.title);
    // Only the width is fixed here. The height waits until every control has been added.
    setFixedWidth(560);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    m_title = new QLabel(values.title, this);
    m_title->setFont(headlineFont(m_title->font()));
    layout->addWidget(m_title);

    auto *triggerGroup = new QVBoxLayout;
    triggerGroup->setSpacing(6);
    triggerGroup->addWidget(subheadline(QStringLiteral("Trigger"), this));
    m_trigger = new QLineEdit(values.trigger, this);
    m_trigger->setPlaceholderText(QStringLiteral("e.g. calendar link"));
    m_trigger->setAccessibleName(QStringLiteral("Trigger"));
    triggerGroup->addWidget(m_trigger);
    triggerGroup->addWidget(
        secondaryLabel(QStringLiteral("Matches whole words, case-insensitive."), TextStyle::caption, this));
    layout->addLayout(triggerGroup);

    auto *contentGroup = new QVBoxLayout;
    contentGroup->setSpacing(6);
    contentGroup->addWidget(subheadline(QStringLiteral("Snippet"), this));
    auto *outline = new OutlinedBox(this);
    outline->setFixedHeight(160);
    auto *outlineLayout = new QVBoxLayout(outline);
    // The 1-pixel margins keep the editor off the outline's stroke, so the stroke stays visible
    // around it.
    outlineLayout->setContentsMargins(1, 1, 1, 1);
    m_content = new QPlainTextEdit(outline);
    m_content->setFrameShape(QFrame::NoFrame);
    m_content->setPlainText(values.content);
    m_content->setAccessibleName(QStringLiteral("Snippet"));
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The platform's fixed font may come at its own size, so it is brought to the dialog's point
    // size.
    monospaced.setPointSizeF(font().pointSizeF());
    m_content->setFont(monospaced);
    // No box of its own inside the outline.
    m_content->viewport()->setAutoFillBackground(false);
    QPalette editorPalette = m_content->palette();
    // A transparent Base lets the outline's faint box show through instead of the editor's usual
    // background.
    editorPalette.setColor(QPalette::Base, Qt::transparent);
    m_content->setPalette(editorPalette);
    outlineLayout->addWidget(m_content);
    contentGroup->addWidget(outline);
    layout->addLayout(contentGroup);

    m_enabled = new QCheckBox(QStringLiteral("Enabled"), this);
    m_enabled->setChecked(values.isEnabled);
    layout->addWidget(m_enabled);
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Without this, Cancel could become the default button while it has focus and take the Return
    // that should save.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancel);
    m_save = new QPushButton(QStringLiteral("Save"), this);
    // Return saves: the dialog clicks its default button unless the focused editor takes the key.
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // This repeats the button's own test, so a click that arrives while the values fail
        // canSave does nothing.
        if (!SnippetsPreferencesViewModel::canSave(m_trigger->text(), m_content->toPlainText()))
            return;
        // Closed first: the tab's answer to the values then finds no sheet left open.
        const QString trigger = m_trigger->text();
        const QString content = m_content->toPlainText();
        accept();
        Q_EMIT saveRequested(trigger, content, m_enabled->isChecked());
    });
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    connect(m_trigger, &QLineEdit::textChanged, this, &SnippetEditorView::updateSaveButton);
    connect(m_content, &QPlainTextEdit::textChanged, this, &SnippetEditorView::updateSaveButton);
    // The first call sets Save's state for the values the sheet opened with, before any edit
    // happens.
    updateSaveButton();
    // 400 high, or what the platform's fonts and controls need when that is more.
    setFixedHeight(std::max(400, layout->minimumSize().height()));
    // Focus starts in the trigger field, where Return reaches the default Save button.
    m_trigger->setFocus();
}

void SnippetEditorView::updateSaveButton()
{
    // The same test as the Save handler, so the enabled state and the handler never disagree.
    m_save->setEnabled(SnippetsPreferencesViewModel::canSave(m_trigger->text(), m_content->toPlainText()));
}

} // namespace quill
