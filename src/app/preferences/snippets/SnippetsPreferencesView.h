// The Snippets tab of the preferences: the global "Enable snippets" switch with its explanation,
// then the user's snippets with "Add Snippet", "Import Raycast JSON...", the red caption of a
// failed import or save, and the list (or its empty state). Thin widgets over
// SnippetsPreferencesViewModel. The page fills the preferences frame's viewport and the list
// scrolls on its own, with rows built only as they come into view (SnippetListView); a row is
// updated in place when its snippet changes. The editor sheet and the file chooser are opened
// with open() and belong to the tab. The preferences window creates it anew each time the tab
// is selected.
#pragma once

#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quill {

class SnippetEditorView;
class SnippetRow;

class SnippetsPreferencesView : public QWidget
{
    Q_OBJECT

public:
    explicit SnippetsPreferencesView(SnippetsPreferencesViewModel::Services services, QWidget *parent = nullptr);
    ~SnippetsPreferencesView() override;

    SnippetsPreferencesViewModel &viewModel() const { return *m_viewModel; }

    // What tests and the eye look at.
    QCheckBox *enableSwitch() const { return m_enable; }
    QWidget *infoSymbol() const { return m_info; }
    QPushButton *addButton() const { return m_add; }
    QPushButton *importButton() const { return m_import; }
    QLabel *errorLabel() const { return m_error; }
    QWidget *emptyState() const { return m_empty; }
    SnippetListView *list() const { return m_list; }
    // Every snippet has a row; only those in view (or near it) are built.
    int rowCount() const;
    SnippetRow *row(int index) const;
    SnippetEditorView *editor() const;
    QFileDialog *importDialog() const;

public Q_SLOTS:
    void refresh();

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshDialogs();

    SnippetsPreferencesViewModel *m_viewModel;
    QCheckBox *m_enable = nullptr;
    QWidget *m_info = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_import = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_empty = nullptr;
    SnippetListView *m_list = nullptr;
    QVBoxLayout *m_form = nullptr;
    QWidget *m_listSection = nullptr;
    QPointer<SnippetEditorView> m_editor;
    QPointer<QFileDialog> m_importDialog;
};

} // namespace quill
