// The sheet that adds or edits one snippet: its title, the trigger field, the multi-line content
// editor, the "Enabled" switch, "Cancel" (Escape) and "Save" (Return in the trigger field; in the
// editor Return breaks the line). Nothing reaches the store before "Save", which stays disabled
// while the trigger or the content holds only white space.
#pragma once

#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quill {

class SnippetEditorView : public QDialog
{
    Q_OBJECT

public:
    explicit SnippetEditorView(const SnippetsPreferencesViewModel::EditorValues &values, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLineEdit *triggerField() const { return m_trigger; }
    QPlainTextEdit *contentEditor() const { return m_content; }
    QCheckBox *enabledSwitch() const { return m_enabled; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *saveButton() const { return m_save; }

Q_SIGNALS:
    // The values exactly as typed.
    void saveRequested(const QString &trigger, const QString &content, bool isEnabled);

private:
    void updateSaveButton();

    QLabel *m_title;
    QLineEdit *m_trigger;
    QPlainTextEdit *m_content;
    QCheckBox *m_enabled;
    QPushButton *m_cancel;
    QPushButton *m_save;
};

} // namespace quill
