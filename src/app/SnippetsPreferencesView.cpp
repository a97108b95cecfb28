/*
 * Builds the Snippets tab of the preferences window over a SnippetsPreferencesViewModel, which
 * holds the state and does every change. The row widgets mirror the view model's SnippetListModel
 * through its insert, remove, data-change and reset signals, so m_rows, the list layout and the
 * model rows stay aligned index for index. The view model's changed signal drives refresh, which
 * syncs the checkbox, error line and empty or list view, then opens or closes the editor sheet and
 * import dialog to match the view model's flags. Row buttons and dialogs report back only through
 * view model calls.
 */
#include "app/SnippetsPreferencesView.h"

#include "app/PreferencesWidgets.h"
#include "app/SnippetEditorView.h"
#include "app/SnippetRow.h"
#include "app/TranscriptionWidgets.h"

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

    m_list = new QWidget(this);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(8);
    yours->addWidget(m_list);
    form->addStretch(1);

    // The connections come before resetRows so that no model change can slip between filling the
    // rows and listening for changes.
    SnippetListModel *model = m_viewModel->model();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { insertRows(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { removeRows(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { updateRows(from.row(), to.row()); });
    connect(model, &QAbstractItemModel::modelReset, this, &SnippetsPreferencesView::resetRows);
    connect(m_viewModel, &SnippetsPreferencesViewModel::changed, this, &SnippetsPreferencesView::refresh);

    // Set explicitly here and again on every palette change, since a set colour does not follow
    // the theme by itself.
    setTextColor(m_error, TranscriptionColors::red(palette()));
    resetRows();
    refresh();
}

SnippetsPreferencesView::~SnippetsPreferencesView() = default;

SnippetEditorView *SnippetsPreferencesView::editor() const { return m_editor; }

QFileDialog *SnippetsPreferencesView::importDialog() const { return m_importDialog; }

SnippetRow *SnippetsPreferencesView::makeRow(const Snippet &snippet)
{
    // Parented to the list widget; removeRows later takes it out and deletes it.
    auto *row = new SnippetRow(snippet, m_list);
    // The row's snippet at the moment of the action, not when the row was made.
    connect(row, &SnippetRow::toggled, m_viewModel,
            [this, row](bool enabled) { m_viewModel->setEnabled(row->snippet().id, enabled); });
    connect(row, &SnippetRow::editRequested, m_viewModel, [this, row] { m_viewModel->beginEdit(row->snippet()); });
    connect(row, &SnippetRow::deleteRequested, m_viewModel,
            [this, row] { m_viewModel->deleteSnippet(row->snippet().id); });
    return row;
}

void SnippetsPreferencesView::insertRows(int first, int last)
{
    const QList<Snippet> &snippets = m_viewModel->model()->rows();
    // Ascending order puts each row at its model index: for first 2 and last 3, row 2 goes in,
    // then row 3 after it.
    for (int index = first; index <= last; ++index) {
        SnippetRow *row = makeRow(snippets.at(index));
        m_rows.insert(index, row);
        m_listLayout->insertWidget(index, row);
    }
}

void SnippetsPreferencesView::removeRows(int first, int last)
{
    // Descending order keeps the indexes still to be taken valid: for first 1 and last 2, index 2
    // is taken before index 1, so nothing shifts under the loop.
    for (int index = last; index >= first; --index) {
        // Later: the row may be the one whose button is being handled.
        SnippetRow *row = m_rows.takeAt(index);
        m_listLayout->removeWidget(row);
        // Hidden at once because deleteLater only deletes on a later turn of the event loop.
        row->hide();
        row->deleteLater();
    }
}

void SnippetsPreferencesView::updateRows(int first, int last)
{
    const QList<Snippet> &snippets = m_viewModel->model()->rows();
    // Expects a row widget for every index in the range, which insertRows keeps in place.
    for (int index = first; index <= last; ++index)
        m_rows.at(index)->setSnippet(snippets.at(index));
}

void SnippetsPreferencesView::resetRows()
{
    // With no rows the call is removeRows(0, -1), whose loop does nothing; a model of zero rows
    // then skips the insert.
    removeRows(0, int(m_rows.size()) - 1);
    const int count = m_viewModel->model()->rowCount();
    if (count > 0)
        insertRows(0, count - 1);
}

void SnippetsPreferencesView::refresh()
{
    const SnippetsPreferencesViewModel &vm = *m_viewModel;
    // Set only when it differs, with the checkbox's signals blocked so the programmatic change
    // reaches no handler.
    if (m_enable->isChecked() != vm.snippetsEnabled()) {
        const QSignalBlocker blocker(m_enable);
        m_enable->setChecked(vm.snippetsEnabled());
    }
    // The error line shows only while the view model has one; otherwise its text is also cleared.
    m_error->setVisible(vm.importError().has_value());
    m_error->setText(vm.importError().value_or(QString()));
    m_empty->setVisible(vm.isEmpty());
    m_list->setVisible(!vm.isEmpty());
    refreshDialogs();
}

void SnippetsPreferencesView::refreshDialogs()
{
    const SnippetsPreferencesViewModel &vm = *m_viewModel;
    // Each check compares the view model's flag with whether a dialog exists, so repeated
    // refreshes open at most one editor and one import dialog.
    if (vm.isShowingEditor() && !m_editor) {
        auto *editor = new SnippetEditorView(vm.editorValues(), this);
        m_editor = editor;
        // A closed sheet is done with at once: the next "Edit" opens a new one.
        connect(editor, &QDialog::finished, this, [this, editor] {
            // Cleared only if this sheet is still the current one; a sheet closed through the
            // branch below has already been unhooked.
            if (m_editor == editor)
                m_editor = nullptr;
            editor->deleteLater();
        });
        connect(editor, &SnippetEditorView::saveRequested, m_viewModel, &SnippetsPreferencesViewModel::saveEditor);
        connect(editor, &QDialog::rejected, m_viewModel, &SnippetsPreferencesViewModel::cancelEditor);
        editor->open();
    } else if (!vm.isShowingEditor() && m_editor) {
        // The pointer is cleared before reject, so the finished handler sees a different sheet and
        // leaves m_editor alone.
        std::exchange(m_editor, nullptr)->reject();
    }

    if (vm.isImporting() && !m_importDialog) {
        auto *dialog = new QFileDialog(this);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QStringLiteral("JSON files (*.json)"));
        m_importDialog = dialog;
        // The dialog belongs to the tab: a tab discarded meanwhile takes it and its answer along.
        connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
            // deleteLater defers the deletion, so selectedFiles below still reads a live dialog.
            m_importDialog = nullptr;
            dialog->deleteLater();
            const QStringList chosen = dialog->selectedFiles();
            // An accepted dialog with no file chosen is reported as a cancel.
            if (result == QDialog::Accepted && !chosen.isEmpty())
                m_viewModel->importFileChosen(chosen.first());
            else
                m_viewModel->importCancelled();
        });
        dialog->open();
    }
}

void SnippetsPreferencesView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Recolours the error line when the theme's palette changes.
    if (event->type() == QEvent::PaletteChange)
        setTextColor(m_error, TranscriptionColors::red(palette()));
}

} // namespace quill
