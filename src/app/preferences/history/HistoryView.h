// The History tab of the preferences: a header with "Clear All", the search bar, and the list
// of past results (or one of two empty states). Thin widgets over HistoryViewModel. The page
// fills the preferences frame's viewport and its list scrolls on its own, so the frame never
// shows a second scroll bar; rows are built as they come into view. The preferences window
// creates it anew each time the tab is selected.
#pragma once

#include "app/preferences/history/HistoryViewModel.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quill {

class HistoryItemRow;
class SymbolButton;

class HistoryView : public QWidget
{
    Q_OBJECT

public:
    explicit HistoryView(HistoryViewModel::Services services, QWidget *parent = nullptr);
    ~HistoryView() override;

    HistoryViewModel &viewModel() const { return *m_viewModel; }

    // What tests and the eye look at.
    QPushButton *clearAllButton() const { return m_clearAll; }
    QWidget *searchBar() const { return m_searchBar; }
    QLineEdit *searchField() const { return m_searchField; }
    SymbolButton *searchClearButton() const { return m_searchClear; }
    QWidget *noHistoryState() const { return m_noHistory; }
    QWidget *noMatchState() const { return m_noMatch; }
    QScrollArea *listArea() const { return m_list; }
    int rowCount() const { return int(m_rows.size()); }
    HistoryItemRow *row(int index) const { return m_rows.value(index); }
    QMessageBox *clearConfirmation() const;
    QMessageBox *clearErrorAlert() const;

public Q_SLOTS:
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildSearchBar();
    QWidget *emptyState(const QString &symbol, int symbolSize, const QString &text, int topSpace, bool centred);
    HistoryItemRow *makeRow(const HistoryItem &item);
    void insertRows(int first, int last);
    void removeRows(int first, int last);
    void replaceRows(int first, int last);
    void resetRows();
    void buildVisibleRows();
    void refreshTimes();
    void expansionChanged(const QUuid &id, bool expanded);
    void refreshAlerts();
    int collapsedRowHeight();

    HistoryViewModel *m_viewModel;
    QPushButton *m_clearAll = nullptr;
    QWidget *m_searchBar = nullptr;
    QLineEdit *m_searchField = nullptr;
    SymbolButton *m_searchClear = nullptr;
    QWidget *m_noHistory = nullptr;
    QWidget *m_noMatch = nullptr;
    QScrollArea *m_list = nullptr;
    QWidget *m_listContent = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QList<HistoryItemRow *> m_rows;
    int m_collapsedRowHeight = -1;
    QPointer<QMessageBox> m_confirmation;
    QPointer<QMessageBox> m_errorAlert;
};

} // namespace quill
