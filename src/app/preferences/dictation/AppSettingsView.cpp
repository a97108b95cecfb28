/*
 * Builds the Dictation tab: a splitter with the sidebar list and an Add App button on one side and
 * the selected item's form on the other. The view model owns the selection. The list's current row
 * is passed into it, and its selectedIdChanged signal comes back through showSelection, which
 * highlights the matching row and swaps the form. A model reset, after the store's entries change,
 * only highlights the row again. Showing and hiding the tab are passed to the view model, so a
 * pending selection left in the store is taken when the tab comes into view.
 */
#include "app/preferences/dictation/AppSettingsView.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/dictation/ApplicationChooser.h"
#include "app/preferences/dictation/GlobalDefaultsForm.h"
#include "app/preferences/dictation/PerAppSettingsForm.h"
#include "hud/HudButton.h"
#include "settings/AppConfigStore.h"

#include <QFrame>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace quill {

namespace {
using Kind = AppListModel::Kind;

// Rows of the sidebar: a symbol or the application's icon beside the name; the section header
// in the caption font under a divider.
class AppListDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Header rows are one text line plus 14 pixels, which leaves room for the divider above the
    // caption. Other rows are at least the 20-pixel icon tall, plus 10: a 16-pixel line gives 30
    // pixels.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto kind = Kind(index.data(AppListModel::KindRole).toInt());
        const int line = option.fontMetrics.height();
        return QSize(100, kind == Kind::header ? line + 14 : std::max(line, 20) + 10);
    }

    // Everything is drawn 8 pixels in from each side. The save and restore pair keeps pen and font
    // changes from reaching the next row, so the header branch restores before its early return.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto kind = Kind(index.data(AppListModel::KindRole).toInt());
        const QPalette &palette = option.palette;
        const QRect rect = option.rect.adjusted(8, 0, -8, 0);
        const QString text = index.data(Qt::DisplayRole).toString();
        painter->save();
        if (kind == Kind::header) {
            painter->setPen(QPen(palette.color(QPalette::Mid), 1));
            // The divider lies 3 pixels below the row's top; the caption text below it is pushed
            // down 6 pixels by the adjusted rect.
            painter->drawLine(option.rect.left() + 8, option.rect.top() + 3, option.rect.right() - 8,
                              option.rect.top() + 3);
            QFont caption = option.font;
            // The caption is 85% of the list font, so 13 points becomes about 11.
            caption.setPointSizeF(caption.pointSizeF() * 0.85);
            painter->setFont(caption);
            painter->setPen(secondaryColor(palette));
            painter->drawText(rect.adjusted(0, 6, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
            painter->restore();
            return;
        }
        const bool selected = option.state & QStyle::State_Selected;
        // The highlight is inset 4 pixels at the sides and 1 at the top and bottom, so selected
        // rows don't touch the list's edges.
        if (selected)
            painter->fillRect(option.rect.adjusted(4, 1, -4, -1), palette.color(QPalette::Highlight));
        const QColor foreground = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // A 20 by 20 icon square centred vertically: in a 30-pixel row it starts 5 pixels down.
        const QRect iconRect(rect.left(), rect.top() + (rect.height() - 20) / 2, 20, 20);
        const qreal ratio = painter->device()->devicePixelRatioF();
        if (kind == Kind::globalDefaults) {
            // The 16-pixel gear is offset by 2 pixels, which centres it in the 20-pixel square.
            painter->drawPixmap(iconRect.topLeft() + QPoint(2, 2), hudSymbol(QStringLiteral("gear"), 16, foreground, ratio));
        } else {
            const QIcon icon = index.data(AppListModel::IconRole).value<QIcon>();
            // An application with no usable icon gets the generic symbol. It uses the secondary
            // colour, or the highlighted-text colour when the row is selected.
            if (icon.isNull())
                painter->drawPixmap(iconRect.topLeft(),
                                    hudSymbol(QStringLiteral("app"), 20,
                                              selected ? foreground : secondaryColor(palette), ratio));
            else
                icon.paint(painter, iconRect);
        }
        painter->setPen(foreground);
        // Text starts 28 pixels in (the 20-pixel icon plus an 8-pixel gap) and is elided on the
        // right to a single line.
        const QRect textRect = rect.adjusted(28, 0, 0, 0);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
        painter->restore();
    }
};
} // namespace

AppSettingsView::AppSettingsView(DictationPreferencesServices services, QWidget *parent)
    : QWidget(parent)
    , m_model(new AppSettingsViewModel(std::move(services), this))
{
    setObjectName(QStringLiteral("AppSettingsView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    // Neither pane can be dragged down to zero width.
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter);

    auto *sidebar = new QWidget(m_splitter);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // The sidebar stays between 180 and 220 pixels wide, however the splitter is dragged.
    sidebar->setMinimumWidth(180);
    sidebar->setMaximumWidth(220);
    auto *sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    m_list = new QListView(sidebar);
    m_list->setModel(m_model->model());
    m_list->setItemDelegate(new AppListDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list and its viewport use the window colour rather than the base colour, so the sidebar
    // matches the window around it.
    m_list->setBackgroundRole(QPalette::Window);
    m_list->viewport()->setBackgroundRole(QPalette::Window);
    m_list->setContentsMargins(0, 6, 0, 0);
    sidebarLayout->addWidget(m_list, 1);
    auto *divider = new QFrame(sidebar);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    sidebarLayout->addWidget(divider);
    m_addApp = new SymbolButton(QStringLiteral("plus"), QStringLiteral("Add App"), sidebar);
    m_addApp->setObjectName(QStringLiteral("addApp"));
    m_addApp->setSymbolSize(12);
    m_addApp->setPadding(QMargins(8, 8, 8, 8));
    m_addApp->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_addApp, &QAbstractButton::clicked, this, &AppSettingsView::addApp);
    sidebarLayout->addWidget(m_addApp, 0, Qt::AlignLeft);

    auto *pane = new QWidget(m_splitter);
    pane->setObjectName(QStringLiteral("formPane"));
    m_formPane = new QVBoxLayout(pane);
    m_formPane->setContentsMargins(0, 0, 0, 0);
    m_splitter->addWidget(sidebar);
    m_splitter->addWidget(pane);
    // When the window grows, only the form pane takes the extra width.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({200, 500});

    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &index) {
        // Only selectable rows are passed on. Row 1, the header, lacks ItemIsSelectable, so the
        // keyboard can move onto it without changing the view model's selection.
        if (index.isValid() && (index.flags() & Qt::ItemIsSelectable))
            m_model->select(index.data(AppListModel::IdRole).toString());
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        const QModelIndex index = m_list->indexAt(at);
        // Only application rows offer removal. A click on empty space gives an invalid index; its
        // KindRole value converts to 0, which is Kind::globalDefaults, so that case returns here
        // too.
        if (Kind(index.data(AppListModel::KindRole).toInt()) != Kind::application)
            return;
        const QString id = index.data(AppListModel::IdRole).toString();
        // The menu deletes itself when it closes. The id is captured by value, so the action still
        // knows it after a model reset.
        auto *menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QStringLiteral("Remove App Settings"), this, [this, id] { m_model->removeApp(id); });
        menu->popup(m_list->viewport()->mapToGlobal(at));
    });
    // A reset rebuilds the rows and clears the list's selection, so the view model's selection is
    // applied to the list again.
    connect(m_model->model(), &QAbstractItemModel::modelReset, this, &AppSettingsView::syncListSelection);
    connect(m_model, &AppSettingsViewModel::selectedIdChanged, this, &AppSettingsView::showSelection);
    // Shows the starting selection, the global defaults, before any signal arrives.
    showSelection();
}

void AppSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Becoming visible lets the view model take a selection left pending in the store.
    m_model->setShown(true);
}

void AppSettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_model->setShown(false);
}

void AppSettingsView::syncListSelection()
{
    const int row = m_model->model()->rowOf(m_model->selectedId());
    QItemSelectionModel *selection = m_list->selectionModel();
    if (row < 0) {
        // An application without an entry: its form, no row highlighted.
        selection->clear();
        return;
    }
    const QModelIndex index = m_model->model()->index(row);
    // setCurrentIndex is skipped when nothing differs. When it does run, it emits currentChanged,
    // which calls select again; select returns early for the same id.
    if (selection->currentIndex() != index || !selection->isSelected(index))
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void AppSettingsView::showSelection()
{
    syncListSelection();
    const QString id = m_model->selectedId();
    // m_form is a QPointer, so a form deleted elsewhere reads as null and is rebuilt even for the
    // same id.
    if (m_form && m_formFor == id)
        return;
    // Made anew for every application, so no list of another application's survives.
    delete m_form;
    m_formFor = id;
    if (m_model->isGlobalDefaultsSelected())
        m_form = new GlobalDefaultsForm(m_model->services());
    else
        m_form = new PerAppSettingsForm(m_model->services(), id);
    // Adding the form to the pane's layout reparents it to the pane widget.
    m_formPane->addWidget(m_form);
}

ApplicationChooser *AppSettingsView::chooser() const { return m_chooser; }

void AppSettingsView::addApp()
{
    // One chooser at a time: another click brings the open one to the front. The QPointer turns
    // null once the chooser deletes itself.
    if (m_chooser) {
        m_chooser->raise();
        m_chooser->activateWindow();
        return;
    }
    const DictationPreferencesServices &services = m_model->services();
    // Without an installed-applications service the button does nothing.
    if (!services.applications)
        return;
    // The chooser has no parent, so it is a top-level window that can outlive this view; it
    // deletes itself when finished.
    m_chooser = new ApplicationChooser(*services.applications);
    QPointer<AppSettingsViewModel> model = m_model;
    AppConfigStore *store = services.config;
    // The connection's context is the chooser, not this view, and the view model is guarded by a
    // QPointer. A choice made after the tab is destroyed therefore goes straight to the store.
    connect(m_chooser, &ApplicationChooser::chosen, m_chooser, [model, store](const InstalledApplication &application) {
        if (model)
            model->addApp(application);
        else
            store->config(application.id, application.name); // the tab went away meanwhile
    });
    m_chooser->show();
}

} // namespace quill
