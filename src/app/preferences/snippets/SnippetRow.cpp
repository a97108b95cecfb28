/*
 * Builds one row's widgets from a snippet and keeps them in step with it afterwards. The
 * constructor lays out the switch, the trigger, the two-line content, Edit, Delete and a divider.
 * setSnippet later changes only the parts whose values differ, so a row can be refreshed or reused
 * for another snippet without rebuilding it. A click on the switch is passed on as toggled and
 * then set back to the stored value, so the switch settles only on what arrives through
 * setSnippet. The Delete button's red comes from the palette and is set again whenever the palette
 * changes.
 */
#include "app/preferences/snippets/SnippetRow.h"

#include "app/preferences/LineLimitedLabel.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quill {

SnippetRow::SnippetRow(const Snippet &snippet, QWidget *parent)
    : QWidget(parent)
    , m_snippet(snippet)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    m_switch = new QCheckBox(this);
    m_switch->setAccessibleName(QStringLiteral("Enabled"));
    m_switch->setChecked(snippet.isEnabled);
    // If the store's change reaches this row through setSnippet before toggled returns, m_snippet
    // already holds the new value and the switch keeps it. Otherwise it falls back to the old
    // value until setSnippet arrives.
    connect(m_switch, &QCheckBox::clicked, this, [this](bool checked) {
        Q_EMIT toggled(checked);
        // Whatever the store made of it: an unknown snippet's switch goes back.
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(m_snippet.isEnabled);
    });
    row->addWidget(m_switch, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_trigger = new QLabel(this);
    m_trigger->setTextFormat(Qt::PlainText);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width face takes the row's point size, so the trigger is as large as the text
    // around it.
    monospaced.setPointSizeF(font().pointSizeF());
    m_trigger->setFont(monospaced);
    m_trigger->setMinimumWidth(0);
    // Ignored width and no minimum: a long trigger doesn't widen the row, it is cut to the room
    // the layout gives it.
    m_trigger->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(m_trigger);
    m_content = new LineLimitedLabel(this);
    m_content->setMaximumLines(2);
    m_content->setColor(&secondaryColor);
    m_content->setFont(captionFont(font()));
    texts->addWidget(m_content);
    row->addLayout(texts, 1);

    m_edit = new QPushButton(QStringLiteral("Edit"), this);
    m_edit->setAutoDefault(false);
    connect(m_edit, &QPushButton::clicked, this, &SnippetRow::editRequested);
    row->addWidget(m_edit, 0, Qt::AlignTop);
    m_delete = new QPushButton(QStringLiteral("Delete"), this);
    m_delete->setAutoDefault(false);
    connect(m_delete, &QPushButton::clicked, this, &SnippetRow::deleteRequested);
    row->addWidget(m_delete, 0, Qt::AlignTop);
    outer->addLayout(row);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    outer->addWidget(divider);

    m_trigger->setText(SnippetsPreferencesViewModel::triggerTitle(snippet.trigger));
    m_content->setText(snippet.content);
    applyColors();
}

void SnippetRow::setSnippet(const Snippet &snippet)
{
    // Compared with what the switch shows rather than with m_snippet; blocked so setting it here
    // raises none of the switch's signals.
    if (snippet.isEnabled != m_switch->isChecked()) {
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(snippet.isEnabled);
    }
    // Each text is set only when it differs; an unchanged label is left alone.
    if (snippet.trigger != m_snippet.trigger)
        m_trigger->setText(SnippetsPreferencesViewModel::triggerTitle(snippet.trigger));
    if (snippet.content != m_snippet.content)
        m_content->setText(snippet.content);
    m_snippet = snippet;
}

void SnippetRow::applyColors() { setTextColor(m_delete, TranscriptionColors::red(palette())); }

// A theme change replaces the palette, so the red is derived again from the new one.
void SnippetRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

} // namespace quill
