// The installed applications to pick one from: a window of its own beside the preferences, not
// modal, with a filter field. Choosing reports once; Cancel or closing reports nothing.
#pragma once

#include "platform/InstalledApplications.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QHash>
#include <QIcon>

class QLineEdit;
class QListView;
class QPushButton;
class QSortFilterProxyModel;

namespace quill {

class InstalledApplicationsModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1 };

    explicit InstalledApplicationsModel(QList<InstalledApplication> applications, QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = {}) const override;
    // Icons load when a row is first drawn.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    const InstalledApplication &application(int row) const { return m_applications.at(row); }

private:
    QList<InstalledApplication> m_applications;
    mutable QHash<int, QIcon> m_icons;
};

class ApplicationChooser : public QDialog
{
    Q_OBJECT

public:
    // Looks for applications installed since the last look, then lists them.
    explicit ApplicationChooser(InstalledApplications &applications, QWidget *parent = nullptr);

    QLineEdit *filterField() const { return m_filter; }
    QListView *list() const { return m_list; }
    QPushButton *addButton() const { return m_add; }
    // The row the user picked, if any.
    std::optional<InstalledApplication> current() const;

Q_SIGNALS:
    void chosen(const quill::InstalledApplication &application);

private:
    void choose();

    InstalledApplicationsModel *m_model;
    QSortFilterProxyModel *m_filtered;
    QLineEdit *m_filter;
    QListView *m_list;
    QPushButton *m_add;
};

} // namespace quill
