// The content of the preferences window: its own bar of six tabs, a divider, and the selected
// tab's page, made anew from the tab's factory whenever that tab is selected.
#pragma once

#include "app/preferences/PreferenceTab.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace quill {

class SymbolButton;

class PreferencesView : public QWidget
{
    Q_OBJECT

public:
    // Makes a tab's page; a tab without one shows an empty page.
    using TabFactory = std::function<QWidget *(QWidget *parent)>;
    using TabFactories = QMap<PreferenceTab, TabFactory>;

    PreferencesView(PreferenceTab initialTab, TabFactories factories, QWidget *parent = nullptr);

    PreferenceTab selectedTab() const { return m_selectedTab; }
    // The tab bar's action: a new page unless the tab is selected already.
    void selectTab(PreferenceTab tab);
    SymbolButton *tabButton(PreferenceTab tab) const { return m_buttons.value(tab); }
    // The page made by the tab's factory (or the empty one), and the scroll area around it for
    // every tab but Dictation.
    QWidget *page() const;
    QScrollArea *scrollArea() const;

Q_SIGNALS:
    void selectedTabChanged(quill::PreferenceTab tab);

private:
    void showTab();

    TabFactories m_factories;
    PreferenceTab m_selectedTab;
    QMap<PreferenceTab, SymbolButton *> m_buttons;
    QVBoxLayout *m_content;
    QPointer<QWidget> m_holder;
    QPointer<QWidget> m_page;
    QPointer<QScrollArea> m_scroll;
};

} // namespace quill
