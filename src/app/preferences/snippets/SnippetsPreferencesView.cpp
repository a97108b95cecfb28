/*
 * Builds the Snippets tab and keeps it in step with the view model. User actions go straight to
 * the view model's slots, and the widgets change only when it emits changed. Every such signal
 * runs refresh, which reads the view model and sets the switch, the import button, the caption,
 * the empty state or the list, and the page's stretches, then opens or closes the dialogs. The
 * editor sheet and the file chooser are created by refreshDialogs when the view model asks for
 * them, and are deleted once they finish.
 */
#include "app/preferences/snippets/SnippetsPreferencesView.h"

#include "app/FileDialogFolders.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/snippets/SnippetEditorView.h"
#include "app/preferences/snippets/SnippetListView.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace quill {

SnippetsPreferencesView::SnippetsPreferencesView(SnippetsPreferencesViewModel::Services services, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(new SnippetsPreferencesViewModel(services, this))
{
    setObjectName(QStringLiteral("snippetsPreferences"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *form = new QVBoxLayout(this);
    form->setSpacing(0);

    QVBoxLayout *general = addFormSection(form, QStringLiteral("Snippets"), this);
    m_enable = new QCheckBox(QStringLiteral("Enable snippets"), this);
    // clicked, not toggled: only the user's flip saves, never the tab coming on screen.
    connect(m_enable, &QCheckBox::clicked, m_viewModel, &SnippetsPreferencesViewModel::setSnippetsEnabled);
    general->addWidget(m_enable);
    general->addWidget(secondaryLabel(
        QStringLiteral("Automatically expand trigger phrases into your saved text. For example, typing \"addr\" could "
                       "expand to your full mailing address."),
        TextStyle::caption, this));
    m_info = new SymbolView(QStringLiteral("info.circle"), 12, &secondaryColor, this);
    m_info->setToolTip(
        QStringLiteral("Matching is case-insensitive, on word boundaries, and allows punctuation after the trigger."));
    general->addWidget(m_info);

    QVBoxLayout *yours = addFormSection(form, QStringLiteral("Your Snippets"), this);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_add = new QPushButton(QStringLiteral("Add Snippet"), this);
    m_add->setAutoDefault(false);
    connect(m_add, &QPushButton::clicked, m_viewModel, &SnippetsPreferencesViewModel::beginAdd);
    buttons->addWidget(m_add);
    m_import = new QPushButton(QStringLiteral("Import Raycast JSON..."), this);
    m_import->setAutoDefault(false);
    connect(m_import, &QPushButton::clicked, m_viewModel, &SnippetsPreferencesViewModel::beginImport);
    buttons->addWidget(m_import);
    buttons->addStretch(1);
    yours->addLayout(buttons);

    m_error = new QLabel(this);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTextStyle(m_error, TextStyle::caption);
    yours->addWidget(m_error);

    m_empty = new QWidget(this);
    auto *empty = new QVBoxLayout(m_empty);
    empty->setContentsMargins(0, 12, 0, 12);
    empty->setSpacing(8);
    empty->addWidget(new SymbolView(QStringLiteral("text.badge.plus"), 28, &secondaryColor, m_empty), 0,
                     Qt::AlignHCenter);
    auto *emptyText = secondaryLabel(QStringLiteral("No snippets yet"), TextStyle::callout, m_empty);
    emptyText->setWordWrap(false);
    empty->addWidget(emptyText, 0, Qt::AlignHCenter);
    yours->addWidget(m_empty);

    // The list reads the model itself; its row signals carry snippet ids straight to the view
    // model.
    m_list = new SnippetListView(m_viewModel->model(), this);
    connect(m_list, &SnippetListView::toggled, m_viewModel, &SnippetsPreferencesViewModel::setEnabled);
    connect(m_list, &SnippetListView::editRequested, m_viewModel, &SnippetsPreferencesViewModel::beginEdit);
    connect(m_list, &SnippetListView::deleteRequested, m_viewModel, &SnippetsPreferencesViewModel::deleteSnippet);
    yours->addWidget(m_list, 1);
    // The list's section takes the rest of the page; without a list the page's end does.
    m_form = form;
    // The widget that holds the section's layout, so that refresh can change its stretch in the
    // page layout.
    m_listSection = yours->parentWidget();
    // This is the form's last item: refresh reaches its stretch through count() - 1, so nothing
    // may be added to form after it.
    form->addStretch(1);

    connect(m_viewModel, &SnippetsPreferencesViewModel::changed, this, &SnippetsPreferencesView::refresh);

    setTextColor(m_error, TranscriptionColors::red(palette()));
    // Sets the first state before any changed signal arrives.
    refresh();
}

SnippetsPreferencesView::~SnippetsPreferencesView() = default;

SnippetEditorView *SnippetsPreferencesView::editor() const { return m_editor; }

QFileDialog *SnippetsPreferencesView::importDialog() const { return m_importDialog; }

// Counted on the model, so every snippet counts whether or not its row is built; row() gives null
// for a row that is not built.
int SnippetsPreferencesView::rowCount() const { return m_viewModel->model()->rowCount(); }

SnippetRow *SnippetsPreferencesView::row(int index) const { return m_list->row(index); }

void SnippetsPreferencesView::refresh()
{
    const SnippetsPreferencesViewModel &vm = *m_viewModel;
    if (m_enable->isChecked() != vm.snippetsEnabled()) {
        // Blocked so that a change made here raises none of the switch's signals.
        const QSignalBlocker blocker(m_enable);
        m_enable->setChecked(vm.snippetsEnabled());
    }
    // One import at a time: the button rests while one runs.
    m_import->setEnabled(!vm.isImportBusy());
    // An absent error both hides the caption and empties its text.
    m_error->setVisible(vm.importError().has_value());
    m_error->setText(vm.importError().value_or(QString()));
    m_empty->setVisible(vm.isEmpty());
    m_list->setVisible(!vm.isEmpty());
    // Example: with no snippets the section gets 0 and the trailing stretch 1, so the empty state
    // stays under the buttons and the spare room falls below it. With snippets it is the other way
    // round, and the list takes the height.
    m_form->setStretchFactor(m_listSection, vm.isEmpty() ? 0 : 1);
    m_form->setStretch(m_form->count() - 1, vm.isEmpty() ? 1 : 0);
    refreshDialogs();
}

void SnippetsPreferencesView::refreshDialogs()
{
    const SnippetsPreferencesViewModel &vm = *m_viewModel;
    // While m_editor is set, further changed signals leave the open sheet alone.
    if (vm.isShowingEditor() && !m_editor) {
        auto *editor = new SnippetEditorView(vm.editorValues(), this);
        m_editor = editor;
        // A closed sheet is done with at once: the next "Edit" opens a new one.
        connect(editor, &QDialog::finished, this, [this, editor] {
            // When the sheet is closed from the branch below, m_editor was cleared before
            // reject(), so it is already null here and only the deletion remains.
            if (m_editor == editor)
                m_editor = nullptr;
            editor->deleteLater();
        });
        connect(editor, &SnippetEditorView::saveRequested, m_viewModel, &SnippetsPreferencesViewModel::saveEditor);
        // After a save the view model has already left the editor state, so a rejection that
        // follows finds cancelEditor with nothing to do.
        connect(editor, &QDialog::rejected, m_viewModel, &SnippetsPreferencesViewModel::cancelEditor);
        editor->open();
    } else if (!vm.isShowingEditor() && m_editor) {
        // Cleared before reject(), so the finished handler and any refresh it causes see no open
        // sheet. The rejected signal then reaches cancelEditor, which returns early.
        std::exchange(m_editor, nullptr)->reject();
    }

    // m_importDialog stays set until finished, so a refresh in between opens no second chooser.
    if (vm.isImporting() && !m_importDialog) {
        auto *dialog = new QFileDialog(this);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QStringLiteral("JSON files (*.json)"));
        FileDialogFolders::follow(*dialog, QStringLiteral("snippets-import"));
        m_importDialog = dialog;
        // The dialog belongs to the tab: a tab discarded meanwhile takes it and its answer along.
        connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
            m_importDialog = nullptr;
            dialog->deleteLater();
            // deleteLater only defers the deletion, so the dialog's selected files can still be
            // read here.
            const QStringList chosen = dialog->selectedFiles();
            // Any close other than an accepted choice of a file counts as cancelled, and the
            // caption stays as it was.
            if (result == QDialog::Accepted && !chosen.isEmpty())
                m_viewModel->importFileChosen(chosen.first());
            else
                m_viewModel->importCancelled();
        });
        // open() is window-modal and returns at once; the answer comes only through finished.
        dialog->open();
    }
}

void SnippetsPreferencesView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The caption's red follows the palette, like the row's Delete button.
    if (event->type() == QEvent::PaletteChange)
        setTextColor(m_error, TranscriptionColors::red(palette()));
}

} // namespace quill
