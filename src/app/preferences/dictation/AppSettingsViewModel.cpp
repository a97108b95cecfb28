/*
 * Backs the Dictation tab's sidebar and selection. AppListModel turns the store's sorted
 * per-application entries into rows: row 0 is the global defaults, row 1 the header, and entry i
 * sits at row i + 2 in data, rowOf and the view. Any change in the store resets the whole model.
 * AppSettingsViewModel keeps the selected id and passes adds and removes on to the store. It takes
 * a selection left pending in the store only while the tab is shown, and clears it once taken.
 */
#include "app/preferences/dictation/AppSettingsViewModel.h"

#include "settings/AppConfigStore.h"

#include <QDir>
#include <QImageReader>
#include <QPixmap>

namespace quill {

QIcon iconOfApplication(const InstalledApplication &application)
{
    const QString &icon = application.icon;
    if (icon.isEmpty())
        return {};
    // An absolute path is read as an image file; anything else is treated as a theme icon name.
    if (QDir::isAbsolutePath(icon)) {
        // Only ever read as an image, at a bounded size.
        QImageReader reader(icon);
        const QSize size = reader.size();
        // An image over 1024 pixels on either side is decoded at most 256 on its longer side, so
        // 2048x1024 becomes 256x128. When the size can't be read in advance, a 256x256 decode is
        // requested.
        if (size.isValid() && (size.width() > 1024 || size.height() > 1024))
            reader.setScaledSize(size.scaled(256, 256, Qt::KeepAspectRatio));
        else if (!size.isValid())
            reader.setScaledSize(QSize(256, 256));
        const QImage image = reader.read();
        // A file that fails to decode gives a null icon, as an empty name does.
        return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    }
    return QIcon::fromTheme(icon);
}

QIcon applicationIcon(InstalledApplications *applications, const QString &id)
{
    if (!applications)
        return {};
    const std::optional<InstalledApplication> application = applications->application(id);
    // An id the service doesn't know also gives a null icon.
    return application ? iconOfApplication(*application) : QIcon();
}

AppListModel::AppListModel(AppConfigStore &store, InstalledApplications *applications, QObject *parent)
    : QAbstractListModel(parent)
    , m_store(store)
    , m_applications(applications)
{
    reload();
    connect(&m_store, &AppConfigStore::perAppConfigsChanged, this, [this] {
        // reload runs between beginResetModel and endResetModel, so views never mix the old row
        // count with the new rows.
        beginResetModel();
        reload();
        endResetModel();
    });
}

void AppListModel::reload()
{
    m_rows.clear();
    for (const PerAppConfig &entry : m_store.sortedPerAppConfigs())
        m_rows.append({entry.bundleId, entry.appName.value_or(entry.bundleId)});
}

// Two fixed rows come before the entries. A flat list has no children, so any valid parent has
// zero rows.
int AppListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()) + 2; }

QVariant AppListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    const Kind kind = row == 0 ? Kind::globalDefaults : row == 1 ? Kind::header : Kind::application;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        if (kind == Kind::globalDefaults)
            return QStringLiteral("Global Defaults");
        if (kind == Kind::header)
            return role == Qt::DisplayRole ? QStringLiteral("Per-App Overrides") : QVariant();
        return m_rows.at(row - 2).second;
    case IdRole:
        if (kind == Kind::globalDefaults)
            return globalDefaultsSelectionId;
        return kind == Kind::header ? QString() : m_rows.at(row - 2).first;
    case KindRole:
        return int(kind);
    case IconRole: {
        if (kind != Kind::application)
            return {};
        const QString &id = m_rows.at(row - 2).first;
        // The cache is mutable so that the const data method can fill it on first request. It is
        // keyed by id, so icons stay cached across reloads that reorder rows.
        auto it = m_icons.constFind(id);
        if (it == m_icons.constEnd())
            it = m_icons.insert(id, applicationIcon(m_applications, id));
        return *it;
    }
    default:
        return {};
    }
}

Qt::ItemFlags AppListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // The header row is enabled but not selectable.
    if (index.row() == 1)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int AppListModel::rowOf(const QString &id) const
{
    if (id == globalDefaultsSelectionId)
        return 0;
    // A linear search that adds the two fixed rows: the third entry, at i = 2, returns 4.
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).first == id)
            return int(i) + 2;
    }
    return -1;
}

AppSettingsViewModel::AppSettingsViewModel(DictationPreferencesServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_model(new AppListModel(*m_services.config, m_services.applications, this))
{
    connect(m_services.config, &AppConfigStore::pendingAppSelectionChanged, this, [this] {
        // A selection the shell leaves while the tab is hidden waits in the store until
        // setShown(true).
        if (m_shown)
            takePendingSelection();
    });
}

void AppSettingsViewModel::select(const QString &id)
{
    // Selecting the current id again emits nothing.
    if (m_selectedId == id)
        return;
    m_selectedId = id;
    Q_EMIT selectedIdChanged();
}

void AppSettingsViewModel::setShown(bool shown)
{
    m_shown = shown;
    if (shown)
        takePendingSelection();
}

void AppSettingsViewModel::takePendingSelection()
{
    const std::optional<QString> pending = m_services.config->pendingAppSelection();
    if (!pending)
        return;
    select(*pending);
    // Cleared after being selected, so each pending selection is taken once.
    m_services.config->setPendingAppSelection(std::nullopt);
}

void AppSettingsViewModel::addApp(const InstalledApplication &application)
{
    // The entry is created or updated before it is selected. If its row isn't listed yet, the form
    // still shows with no row highlighted.
    m_services.config->config(application.id, application.name);
    select(application.id);
}

void AppSettingsViewModel::removeApp(const QString &bundleId)
{
    m_services.config->removeConfig(bundleId);
    // Removing any other entry leaves the selection unchanged.
    if (m_selectedId == bundleId)
        select(globalDefaultsSelectionId);
}

} // namespace quill
