/*
 * Lets the user pick an installed application in a window that isn't modal.
 * InstalledApplicationsModel holds a list read when the chooser opens, minus this application
 * itself. A case-insensitive filter proxy sits between that list and the view. The Add button
 * stays enabled only while a row is current. Choosing maps the proxy row back to the source list,
 * emits chosen and accepts, and any ending deletes the dialog.
 */
#include "app/preferences/dictation/ApplicationChooser.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/dictation/AppSettingsViewModel.h"
#include "desktop/OwnApplication.h"
#include "hud/HudButton.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

namespace quill {

InstalledApplicationsModel::InstalledApplicationsModel(QList<InstalledApplication> applications, QObject *parent)
    : QAbstractListModel(parent)
    , m_applications(std::move(applications))
{
}

int InstalledApplicationsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_applications.size());
}

QVariant InstalledApplicationsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const InstalledApplication &application = m_applications.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return application.name;
    case Qt::ToolTipRole:
    // The tooltip and IdRole both give the application's id.
    case IdRole:
        return application.id;
    case Qt::DecorationRole: {
        // Icons are cached by source row; the list never changes after construction, so row
        // numbers are stable keys.
        auto it = m_icons.constFind(index.row());
        if (it == m_icons.constEnd()) {
            QIcon icon = iconOfApplication(application);
            if (icon.isNull()) {
                const QPalette palette;
                // With no usable icon, the generic symbol is drawn at 24 pixels in the default
                // palette's secondary colour, at pixel ratio 1.
                icon = QIcon(hudSymbol(QStringLiteral("app"), 24, secondaryColor(palette), 1.0));
            }
            it = m_icons.insert(index.row(), icon);
        }
        return *it;
    }
    default:
        return {};
    }
}

ApplicationChooser::ApplicationChooser(InstalledApplications &applications, QWidget *parent)
    : QDialog(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Add App"));
    setWindowModality(Qt::NonModal);
    resize(420, 480);

    // The service is refreshed before it is read, so the list includes anything installed since
    // the last look.
    applications.refresh();
    // Not this application itself: its own windows are no place a user dictates into.
    QList<InstalledApplication> others = applications.applications();
    others.removeIf([](const InstalledApplication &application) { return application.id == ownApplicationIdentifier; });
    m_model = new InstalledApplicationsModel(std::move(others), this);
    m_filtered = new QSortFilterProxyModel(this);
    m_filtered->setSourceModel(m_model);
    // The proxy filters on its default role, the display name, so typed text matches anywhere in a
    // name, ignoring case.
    m_filtered->setFilterCaseSensitivity(Qt::CaseInsensitive);

    auto *layout = new QVBoxLayout(this);
    auto *message = new QLabel(QStringLiteral("Select an application to configure"), this);
    layout->addWidget(message);
    m_filter = new QLineEdit(this);
    m_filter->setPlaceholderText(QStringLiteral("Filter"));
    m_filter->setClearButtonEnabled(true);
    connect(m_filter, &QLineEdit::textChanged, m_filtered, &QSortFilterProxyModel::setFilterFixedString);
    layout->addWidget(m_filter);
    m_list = new QListView(this);
    m_list->setModel(m_filtered);
    m_list->setIconSize(QSize(24, 24));
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setTextElideMode(Qt::ElideRight);
    layout->addWidget(m_list, 1);
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel);
    m_add = buttons->addButton(QStringLiteral("Add"), QDialogButtonBox::AcceptRole);
    m_add->setDefault(true);
    // Starts disabled because no row is current yet.
    m_add->setEnabled(false);
    layout->addWidget(buttons);

    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { m_add->setEnabled(current().has_value()); });
    // Filtering can reset the proxy or remove rows, and the current row can go with them, so those
    // changes also re-check the button.
    connect(m_filtered, &QAbstractItemModel::modelReset, this, [this] { m_add->setEnabled(current().has_value()); });
    connect(m_filtered, &QAbstractItemModel::rowsRemoved, this, [this] { m_add->setEnabled(current().has_value()); });
    // Activating a row chooses it directly, without pressing Add.
    connect(m_list, &QListView::activated, this, &ApplicationChooser::choose);
    connect(buttons, &QDialogButtonBox::accepted, this, &ApplicationChooser::choose);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Whichever way it ends (Add, Cancel, Escape, closing), the chooser goes.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
    m_filter->setFocus();
}

std::optional<InstalledApplication> ApplicationChooser::current() const
{
    // Maps the proxy's row back to the source list; with no current row the index is invalid.
    const QModelIndex index = m_filtered->mapToSource(m_list->currentIndex());
    if (!index.isValid())
        return std::nullopt;
    return m_model->application(index.row());
}

void ApplicationChooser::choose()
{
    const std::optional<InstalledApplication> application = current();
    if (!application)
        return;
    // chosen is emitted before accept, so listeners hear of the choice before finished fires and
    // deletion is scheduled.
    Q_EMIT chosen(*application);
    accept();
}

} // namespace quill
