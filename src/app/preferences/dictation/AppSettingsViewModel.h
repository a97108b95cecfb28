// The state and operations of the Dictation tab's application list: which item is selected, the
// list's rows, adding and removing an application's entry, and the pending selection the shell
// leaves in the store.
#pragma once

#include "app/preferences/dictation/DictationPreferencesServices.h"
#include "platform/InstalledApplications.h"

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <QObject>

namespace quill {

// The sidebar's rows: "Global Defaults", the section header, then one row per entry in the
// store's order.
class AppListModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum class Kind { globalDefaults, header, application };
    enum Role { IdRole = Qt::UserRole + 1, KindRole, IconRole };

    AppListModel(AppConfigStore &store, InstalledApplications *applications, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // The row of a selection id; -1 when no row carries it.
    int rowOf(const QString &id) const;

private:
    void reload();

    AppConfigStore &m_store;
    InstalledApplications *m_applications;
    QList<std::pair<QString, QString>> m_rows; // id, name
    mutable QHash<QString, QIcon> m_icons;
};

class AppSettingsViewModel final : public QObject
{
    Q_OBJECT

public:
    explicit AppSettingsViewModel(DictationPreferencesServices services, QObject *parent = nullptr);

    AppListModel *model() const { return m_model; }
    const QString &selectedId() const { return m_selectedId; }
    void select(const QString &id);
    bool isGlobalDefaultsSelected() const { return m_selectedId == globalDefaultsSelectionId; }

    // While shown, a pending selection is taken at once; coming on screen takes one left before.
    void setShown(bool shown);

    // An application chosen in the chooser: its entry keeps its overrides and gains a missing name.
    void addApp(const InstalledApplication &application);
    // No question asked; back to the global defaults only when the selected entry went.
    void removeApp(const QString &bundleId);

    const DictationPreferencesServices &services() const { return m_services; }

Q_SIGNALS:
    void selectedIdChanged();

private:
    void takePendingSelection();

    DictationPreferencesServices m_services;
    AppListModel *m_model;
    QString m_selectedId = globalDefaultsSelectionId;
    bool m_shown = false;
};

// An application's icon: an image file by its absolute path, else the icon theme's; null when
// neither gives one (the caller draws our "app" symbol).
QIcon applicationIcon(InstalledApplications *applications, const QString &id);
QIcon iconOfApplication(const InstalledApplication &application);

} // namespace quill
