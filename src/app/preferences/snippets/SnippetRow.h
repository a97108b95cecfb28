// One snippet of the Snippets tab's list: its switch, the trigger in a monospaced face (or
// "(Untitled trigger)"), the content cut to two lines, "Edit" and "Delete", and the divider
// under it. The switch always shows the store's value: a click only asks for the change, and the
// row follows once the store publishes it.
#pragma once

#include "settings/Snippet.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace quill {

class LineLimitedLabel;

class SnippetRow : public QWidget
{
    Q_OBJECT

public:
    explicit SnippetRow(const Snippet &snippet, QWidget *parent = nullptr);

    const Snippet &snippet() const { return m_snippet; }
    // In place: the widgets stay, only what differs is set.
    void setSnippet(const Snippet &snippet);

    QCheckBox *enabledSwitch() const { return m_switch; }
    QLabel *triggerLabel() const { return m_trigger; }
    LineLimitedLabel *contentLabel() const { return m_content; }
    QPushButton *editButton() const { return m_edit; }
    QPushButton *deleteButton() const { return m_delete; }

Q_SIGNALS:
    void toggled(bool enabled);
    void editRequested();
    void deleteRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyColors();

    Snippet m_snippet;
    QCheckBox *m_switch;
    QLabel *m_trigger;
    LineLimitedLabel *m_content;
    QPushButton *m_edit;
    QPushButton *m_delete;
};

} // namespace quill
