/*
 * Builds the History tab's widgets and keeps them in step with HistoryViewModel. The list model's
 * insert, remove, change and reset signals are mirrored into m_rows and the list layout, with one
 * HistoryItemRow per model row at the same index. Rows start unbuilt at a shared collapsed height.
 * buildVisibleRows builds those within the visible part, plus half a viewport each way, whenever
 * the scroll position, viewport size, row set or visibility changes. The view model's changed
 * signal drives refresh, which sets the header and search bar, shows one of the two empty states
 * or the list, and opens or closes the confirmation and error alerts.
 */
#include "app/preferences/history/HistoryView.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/history/HistoryItemRow.h"
#include "app/preferences/history/MetadataTag.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace quill {

namespace {

// A message box sizes its window to its title line, so a longer message wraps into a narrow
// column: its texts get the width of a short paragraph.
void giveRoomToTexts(QMessageBox *alert)
{
    for (QLabel *label : alert->findChildren<QLabel *>()) {
        // Labels with a pixmap hold the icon, and empty ones hold nothing, so only text labels are
        // widened: 48 average characters, e.g. 336 pixels where the average width is 7.
        if (label->pixmap().isNull() && !label->text().isEmpty())
            label->setMinimumWidth(label->fontMetrics().averageCharWidth() * 48);
    }
}

// Asks for no more room than its minimum: the list fills what the page has and scrolls inside
// it, so the frame's own scroll area never needs a bar for it.
class ListScrollArea final : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    // Returning the minimum keeps the layout from reserving the whole content height; the stretch
    // factor the page gives the list then hands it only the space that is left.
    QSize sizeHint() const override { return minimumSizeHint(); }
};

// A rounded field of the control background behind the search row.
class SearchBar final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // The Base colour matches what the search field sets to transparent, so the field and the
        // bar read as one surface.
        painter.fillPath(shape, palette().color(QPalette::Base));
    }
};

// Rows built beyond the visible part, in viewport heights above and below, so a short scroll
// finds them ready.
constexpr double buildAhead = 0.5;

} // namespace

HistoryView::HistoryView(HistoryViewModel::Services services, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(new HistoryViewModel(services, this))
{
    setObjectName(QStringLiteral("historyPreferences"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(buildHeader());
    layout->addWidget(buildSearchBar());

    // Both empty states and the list share stretch 1, and refresh leaves only one of them visible,
    // so the hidden two take no space in the column.
    m_noHistory
        = emptyState(QStringLiteral("clock.arrow.circlepath"), 32, QStringLiteral("No transcriptions yet"), 60, true);
    m_noMatch = emptyState(QStringLiteral("magnifyingglass"), 24, QStringLiteral("No matching entries"), 40, false);
    layout->addWidget(m_noHistory, 1);
    layout->addWidget(m_noMatch, 1);

    m_list = new ListScrollArea(this);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listContent = new QWidget;
    m_listContent->setObjectName(QStringLiteral("historyList"));
    m_listLayout = new QVBoxLayout(m_listContent);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(8);
    m_listLayout->addStretch(1);
    m_list->setWidget(m_listContent);
    // The content takes the viewport's colour: rows stand out on the window's.
    m_list->viewport()->setAutoFillBackground(false);
    m_listContent->setAutoFillBackground(false);
    // Viewport resizes reach eventFilter, which builds rows that a taller viewport brings into
    // reach.
    m_list->viewport()->installEventFilter(this);
    // Every scroll step re-runs the reach check; rows already built are skipped there, so repeated
    // calls cost only the height walk.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &HistoryView::buildVisibleRows);
    layout->addWidget(m_list, 1);

    // Each model signal maps onto one mirror operation. Row numbers stay aligned between the
    // model's rows and m_rows, and insertRows and removeRows index both by that alignment.
    HistoryListModel *model = m_viewModel->model();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { insertRows(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { removeRows(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { replaceRows(from.row(), to.row()); });
    connect(model, &QAbstractItemModel::modelReset, this, &HistoryView::resetRows);
    connect(m_viewModel, &HistoryViewModel::changed, this, &HistoryView::refresh);
    connect(m_viewModel, &HistoryViewModel::timesChanged, this, &HistoryView::refreshTimes);
    connect(m_viewModel, &HistoryViewModel::expansionChanged, this, &HistoryView::expansionChanged);
    connect(m_viewModel, &HistoryViewModel::retryEnabledChanged, this, [this] {
        // Rows already made take the new state here; rows made later get it in makeRow.
        for (HistoryItemRow *row : std::as_const(m_rows))
            row->setRetryEnabled(m_viewModel->isRetryEnabled());
    });

    // Rows for items already in the model exist before refresh picks between the list and the
    // empty states.
    resetRows();
    refresh();
    keepSecondaryTextReadable(this);
}

HistoryView::~HistoryView() = default;

void HistoryView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The details, the search field's placeholder and the empty states read in every theme.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        keepSecondaryTextReadable(this);
}

QMessageBox *HistoryView::clearConfirmation() const { return m_confirmation; }

QMessageBox *HistoryView::clearErrorAlert() const { return m_errorAlert; }

QWidget *HistoryView::buildHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(QStringLiteral("History"), header);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    row->addWidget(title);
    row->addStretch(1);
    m_clearAll = new QPushButton(QStringLiteral("Clear All"), header);
    m_clearAll->setAutoDefault(false);
    // Clear All only raises the view model's confirmation flag; the alert itself appears when
    // refresh calls refreshAlerts.
    connect(m_clearAll, &QPushButton::clicked, m_viewModel, &HistoryViewModel::requestClearAll);
    row->addWidget(m_clearAll);
    return header;
}

QWidget *HistoryView::buildSearchBar()
{
    m_searchBar = new SearchBar(this);
    auto *row = new QHBoxLayout(m_searchBar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    row->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), 14, &secondaryColor, m_searchBar));
    m_searchField = new QLineEdit(m_searchBar);
    m_searchField->setFrame(false);
    m_searchField->setPlaceholderText(QStringLiteral("Search history..."));
    m_searchField->setAccessibleName(QStringLiteral("Search history"));
    // Blends into the bar: the field draws no box of its own.
    QPalette fieldPalette = m_searchField->palette();
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    m_searchField->setPalette(fieldPalette);
    // Each edit filters through the view model. refresh writes the text back only when it differs,
    // and under a signal blocker, so this connection does not loop.
    connect(m_searchField, &QLineEdit::textChanged, m_viewModel, &HistoryViewModel::setSearchText);
    row->addWidget(m_searchField, 1);
    m_searchClear = new SymbolButton(QStringLiteral("xmark.circle.fill"), QString(), m_searchBar);
    m_searchClear->setSymbolSize(14);
    m_searchClear->setForeground(&secondaryColor);
    m_searchClear->setAccessibleName(QStringLiteral("Clear search"));
    // The view model's text is emptied directly; refresh then empties the field and hides this
    // button.
    connect(m_searchClear, &QAbstractButton::clicked, m_viewModel, [this] { m_viewModel->setSearchText(QString()); });
    row->addWidget(m_searchClear);
    return m_searchBar;
}

// Centred states sit between equal stretches below topSpace. The others hang near the top with
// twice the stretch beneath them, e.g. the no-match state 40 pixels down.
QWidget *HistoryView::emptyState(const QString &symbol, int symbolSize, const QString &text, int topSpace, bool centred)
{
    auto *state = new QWidget(this);
    auto *column = new QVBoxLayout(state);
    column->setContentsMargins(0, topSpace, 0, 0);
    column->setSpacing(8);
    if (centred)
        column->addStretch(1);
    column->addWidget(new SymbolView(symbol, symbolSize, &secondaryColor, state), 0, Qt::AlignHCenter);
    auto *label = new QLabel(text, state);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setFont(historyFont(label->font(), 11));
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch(centred ? 1 : 2);
    return state;
}

int HistoryView::collapsedRowHeight()
{
    // Measured once and cached, with -1 meaning not yet measured. It uses an unparented, built
    // sample row with the list's font. Every new row takes this height while unbuilt, so
    // buildVisibleRows can sum real heights before the rows are built.
    if (m_collapsedRowHeight < 0) {
        // Every collapsed row is as high as this one: one line of preview, one of details.
        HistoryItem sample;
        sample.text = QStringLiteral("Sample");
        HistoryItemRow probe(sample, false, 0);
        probe.setFont(m_listContent->font());
        probe.build({QStringLiteral("just now"), QStringLiteral("Unknown"), QStringLiteral("Polish")});
        m_collapsedRowHeight = probe.sizeHint().height();
    }
    return m_collapsedRowHeight;
}

HistoryItemRow *HistoryView::makeRow(const HistoryItem &item)
{
    const bool expanded = m_viewModel->isExpanded(item.id);
    auto *row = new HistoryItemRow(item, expanded, collapsedRowHeight(), m_listContent);
    // Retry offer and enablement are set before any build, since the row reads the offer when it
    // builds its summary line.
    row->setRetryOffered(m_viewModel->offersRetry(item));
    row->setRetryEnabled(m_viewModel->isRetryEnabled());
    // An expanded row's height is known only once it is built.
    if (expanded)
        row->build(m_viewModel->details(item));
    const QUuid id = item.id;
    // Toggle captures only the id. Copy and retry read the row's current item at click time.
    connect(row, &HistoryItemRow::toggleRequested, m_viewModel, [this, id] { m_viewModel->toggleExpanded(id); });
    connect(row, &HistoryItemRow::copyRequested, m_viewModel,
            [this, row] { m_viewModel->copyToClipboard(row->item()); });
    connect(row, &HistoryItemRow::retryRequested, m_viewModel, [this, row] { m_viewModel->retry(row->item()); });
    return row;
}

void HistoryView::insertRows(int first, int last)
{
    const QList<HistoryItem> &items = m_viewModel->model()->rows();
    // The model already holds rows first..last. Each gets a row at the same index in m_rows and
    // the layout, e.g. inserting 2 to 3 into five rows pushes the old row 2 to index 4. The
    // trailing stretch stays after every row.
    for (int index = first; index <= last; ++index) {
        HistoryItemRow *row = makeRow(items.at(index));
        m_rows.insert(index, row);
        m_listLayout->insertWidget(index, row);
    }
    buildVisibleRows();
}

void HistoryView::removeRows(int first, int last)
{
    // Walking from last down to first keeps each takeAt index pointing at the intended row.
    // Deleting a widget also takes it out of the layout.
    for (int index = last; index >= first; --index)
        delete m_rows.takeAt(index);
    buildVisibleRows();
}

void HistoryView::replaceRows(int first, int last)
{
    // A data change swaps the rows for fresh ones carrying the new item; they are built again only
    // if they fall within reach.
    removeRows(first, last);
    insertRows(first, last);
}

void HistoryView::resetRows()
{
    // Every old row goes, then the whole model is mirrored anew; an empty model leaves only the
    // stretch.
    qDeleteAll(m_rows);
    m_rows.clear();
    const int count = m_viewModel->model()->rowCount();
    if (count > 0)
        insertRows(0, count - 1);
}

void HistoryView::buildVisibleRows()
{
    if (m_rows.isEmpty())
        return;
    // A viewport not yet laid out, with height 0, counts as 1. For example, a 400-pixel viewport
    // scrolled to 1000 gives from 800 and to 1600. Rows whose bottom reaches 800 are built, and
    // the walk stops at the first row starting past 1600.
    const int viewportHeight = std::max(m_list->viewport()->height(), 1);
    const int width = m_list->viewport()->width();
    const int top = m_list->verticalScrollBar()->value();
    const int from = top - int(viewportHeight * buildAhead);
    const int to = top + viewportHeight + int(viewportHeight * buildAhead);
    // Heights in list order, as the layout will place them; no layout pass is needed.
    int y = 0;
    for (HistoryItemRow *row : std::as_const(m_rows)) {
        if (y > to)
            break;
        // Rows with height-for-width report the height their wrapped text takes at the viewport
        // width; others report their size hint.
        const int height = row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
        if (y + height >= from && !row->isBuilt())
            row->build(m_viewModel->details(row->item()));
        y += height + m_listLayout->spacing();
    }
}

void HistoryView::refreshTimes()
{
    // Only built rows have a details line; unbuilt ones get current times when they are built.
    for (HistoryItemRow *row : std::as_const(m_rows)) {
        if (row->isBuilt())
            row->setDetails(m_viewModel->details(row->item()));
    }
}

void HistoryView::expansionChanged(const QUuid &id, bool expanded)
{
    for (HistoryItemRow *row : std::as_const(m_rows)) {
        if (row->item().id != id)
            continue;
        // An unbuilt row has no parts to show or hide, so it is built before it expands or
        // collapses.
        if (!row->isBuilt())
            row->build(m_viewModel->details(row->item()));
        row->setExpanded(expanded, true);
    }
}

void HistoryView::refresh()
{
    const HistoryViewModel &vm = *m_viewModel;
    m_clearAll->setEnabled(vm.isClearAllEnabled());
    m_searchBar->setVisible(vm.showsSearchBar());
    if (m_searchField->text() != vm.searchText()) {
        // The blocker keeps the write-back from emitting textChanged into setSearchText.
        const QSignalBlocker blocker(m_searchField);
        m_searchField->setText(vm.searchText());
    }
    m_searchClear->setVisible(!vm.searchText().isEmpty());
    const HistoryViewModel::Content content = vm.content();
    m_noHistory->setVisible(content == HistoryViewModel::Content::noHistory);
    m_noMatch->setVisible(content == HistoryViewModel::Content::noMatch);
    m_list->setVisible(content == HistoryViewModel::Content::list);
    refreshAlerts();
}

void HistoryView::refreshAlerts()
{
    const HistoryViewModel &vm = *m_viewModel;
    if (vm.isShowingClearConfirmation() && !m_confirmation) {
        auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear History"),
                                      QStringLiteral("Clear History"), QMessageBox::NoButton, this);
        alert->setInformativeText(
            QStringLiteral("Are you sure you want to clear all transcription history? This cannot be undone."));
        alert->setWindowModality(Qt::WindowModal);
        giveRoomToTexts(alert);
        QPushButton *cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        QPushButton *clear = alert->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
        alert->setDefaultButton(cancel);
        alert->setEscapeButton(cancel);
        m_confirmation = alert;
        // The alert is ours: it goes with the tab, and its answer with it.
        connect(alert, &QMessageBox::finished, this, [this, alert, clear] {
            m_confirmation = nullptr;
            alert->deleteLater();
            // deleteLater defers the deletion, so clickedButton can still be read here.
            if (alert->clickedButton() == clear)
                m_viewModel->confirmClearAll();
            else
                m_viewModel->cancelClearAll();
        });
        alert->open();
    } else if (!vm.isShowingClearConfirmation() && m_confirmation) {
        // The pointer is nulled before reject. The finished handler's cancelClearAll then finds
        // the flag already false and returns without emitting changed.
        std::exchange(m_confirmation, nullptr)->reject();
    }

    if (vm.clearError() && !m_errorAlert) {
        auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear History"), *vm.clearError(),
                                      QMessageBox::NoButton, this);
        alert->setWindowModality(Qt::WindowModal);
        giveRoomToTexts(alert);
        QPushButton *ok = alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        alert->setDefaultButton(ok);
        alert->setEscapeButton(ok);
        m_errorAlert = alert;
        connect(alert, &QMessageBox::finished, this, [this, alert] {
            m_errorAlert = nullptr;
            alert->deleteLater();
            // Dismissing clears the error and emits changed; with m_errorAlert already null,
            // refreshAlerts opens nothing.
            m_viewModel->dismissClearError();
        });
        alert->open();
    } else if (!vm.clearError() && m_errorAlert) {
        std::exchange(m_errorAlert, nullptr)->reject();
    }
}

void HistoryView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_viewModel->setShown(true);
    // The viewport may only now have its real size, so rows in reach are built on each show.
    buildVisibleRows();
}

void HistoryView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_viewModel->setShown(false);
}

bool HistoryView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Resize)
        buildVisibleRows();
    return QWidget::eventFilter(watched, event);
}

} // namespace quill
