// The Dictation tab: the global defaults and the applications with settings of their own in a
// sidebar, the selected item's form beside it.
#pragma once

#include "app/preferences/dictation/AppSettingsViewModel.h"

#include <QPointer>
#include <QWidget>

class QListView;
class QSplitter;
class QVBoxLayout;

namespace quill {

class ApplicationChooser;
class SymbolButton;

class AppSettingsView : public QWidget
{
    Q_OBJECT

public:
    explicit AppSettingsView(DictationPreferencesServices services, QWidget *parent = nullptr);

    AppSettingsViewModel &viewModel() const { return *m_model; }
    QListView *list() const { return m_list; }
    QSplitter *splitter() const { return m_splitter; }
    SymbolButton *addAppButton() const { return m_addApp; }
    // The form shown beside the list.
    QWidget *form() const { return m_form; }
    ApplicationChooser *chooser() const;
    void addApp();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showSelection();
    void syncListSelection();

    AppSettingsViewModel *m_model;
    QSplitter *m_splitter;
    QListView *m_list;
    SymbolButton *m_addApp;
    QVBoxLayout *m_formPane;
    QPointer<QWidget> m_form;
    QString m_formFor;
    QPointer<ApplicationChooser> m_chooser;
};

} // namespace quill
