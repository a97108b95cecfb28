#include "app/preferences/snippets/SnippetListView.h"

#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesViewModel.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>

namespace quill {

namespace {

constexpr int rowSpacing = 8;
// Rows built beyond the visible part, in viewport heights above and below, so a short scroll
// finds them ready.
constexpr double buildAhead = 0.5;
// Rows kept for reuse when they leave the view: about what one scroll step releases.
constexpr qsizetype maxSpareRows = 12;
constexpr int minimumListHeight = 150;
constexpr int barGap = 8;

// The keys at or after first, moved by delta.
QMap<int, SnippetRow *> shifted(const QMap<int, SnippetRow *> &rows, int first, int delta)
{
    QMap<int, SnippetRow *> result;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        result.insert(it.key() >= first ? it.key() + delta : it.key(), it.value());
    return result;
}

int rowHeight(SnippetRow *row, int width)
{
    const int height = row->hasHeightForWidth() ? row->heightForWidth(width) : -1;
    return height >= 0 ? height : row->sizeHint().height();
}

} // namespace

SnippetListView::SnippetListView(SnippetListModel *model, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("snippetList"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The rows sit on the window's colour, as the form above them does.
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    // Room between the rows' buttons and the bar, while there is one.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int, int maximum) { setViewportMargins(0, 0, maximum > 0 ? barGap : 0, 0); });

    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { rowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { rowsRemoved(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { rowsChanged(from.row(), to.row()); });
    connect(model, &QAbstractItemModel::modelReset, this, &SnippetListView::modelReset);
    modelReset();
}

SnippetListView::~SnippetListView() = default;

QSize SnippetListView::sizeHint() const { return minimumSizeHint(); }

QSize SnippetListView::minimumSizeHint() const
{
    return {QAbstractScrollArea::minimumSizeHint().width(), minimumListHeight};
}

SnippetRow *SnippetListView::makeRow(const Snippet &snippet)
{
    if (!m_spare.isEmpty()) {
        SnippetRow *row = m_spare.takeLast();
        row->setSnippet(snippet);
        return row;
    }
    auto *row = new SnippetRow(snippet, viewport());
    // The row's snippet at the moment of the action: a row is reused for others.
    connect(row, &SnippetRow::toggled, this, [this, row](bool enabled) { Q_EMIT toggled(row->snippet().id, enabled); });
    connect(row, &SnippetRow::editRequested, this, [this, row] { Q_EMIT editRequested(row->snippet()); });
    connect(row, &SnippetRow::deleteRequested, this, [this, row] { Q_EMIT deleteRequested(row->snippet().id); });
    row->ensurePolished();
    return row;
}

void SnippetListView::releaseRow(SnippetRow *row)
{
    row->hide();
    if (m_spare.size() < maxSpareRows) {
        m_spare.append(row);
        return;
    }
    // Later: the row may be the one whose button is being handled.
    row->deleteLater();
}

void SnippetListView::rowsInserted(int first, int last)
{
    const int count = last - first + 1;
    m_rows = shifted(m_rows, first, count);
    m_heights.insert(first, count, -1);
    m_offsetsDirty = true;
    scheduleLayout();
}

void SnippetListView::rowsRemoved(int first, int last)
{
    const int count = last - first + 1;
    for (int index = first; index <= last; ++index) {
        if (SnippetRow *row = m_rows.take(index))
            releaseRow(row);
    }
    m_rows = shifted(m_rows, last + 1, -count);
    m_heights.remove(first, count);
    m_offsetsDirty = true;
    scheduleLayout();
}

void SnippetListView::rowsChanged(int first, int last)
{
    const QList<Snippet> &snippets = m_model->rows();
    for (int index = first; index <= last; ++index) {
        SnippetRow *row = m_rows.value(index);
        if (!row) {
            m_heights[index] = -1;
            m_offsetsDirty = true;
            continue;
        }
        // A toggle keeps the height; new texts may not.
        const Snippet &next = snippets.at(index);
        const bool textChanged = row->snippet().trigger != next.trigger || row->snippet().content != next.content;
        row->setSnippet(next);
        if (textChanged) {
            m_heights[index] = -1;
            m_offsetsDirty = true;
        }
    }
    if (m_offsetsDirty)
        scheduleLayout();
}

void SnippetListView::modelReset()
{
    for (SnippetRow *row : std::as_const(m_rows))
        releaseRow(row);
    m_rows.clear();
    m_heights = QList<int>(m_model->rowCount(), -1);
    m_offsetsDirty = true;
    scheduleLayout();
}

void SnippetListView::scheduleLayout()
{
    if (m_layoutPending)
        return;
    m_layoutPending = true;
    // Once for a whole burst of changes (an import reports every updated row on its own).
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_layoutPending)
                layoutRows();
        },
        Qt::QueuedConnection);
}

void SnippetListView::forgetHeights()
{
    m_heights.fill(-1);
    m_estimate = -1;
    m_offsetsDirty = true;
}

int SnippetListView::estimatedHeight()
{
    if (m_estimate < 0) {
        // A row of one line of content: what most snippets show.
        const Snippet sample {{}, QStringLiteral("Sample"), QStringLiteral("Sample"), true, {}, {}};
        SnippetRow probe(sample);
        probe.setFont(viewport()->font());
        probe.setPalette(viewport()->palette());
        probe.ensurePolished();
        m_estimate = rowHeight(&probe, std::max(m_measuredWidth, 1));
    }
    return m_estimate;
}

int SnippetListView::heightAt(int index) const
{
    const int height = m_heights.at(index);
    return height >= 0 ? height : m_estimate;
}

void SnippetListView::computeOffsets()
{
    const int count = int(m_heights.size());
    m_offsets.resize(count + 1);
    int y = 0;
    for (int index = 0; index < count; ++index) {
        m_offsets[index] = y;
        y += heightAt(index) + (index + 1 < count ? rowSpacing : 0);
    }
    m_offsets[count] = y;
    m_offsetsDirty = false;
}

void SnippetListView::layoutRows()
{
    // A resize from within (the bar's gap) is laid out once this pass is done.
    if (m_layingOut) {
        scheduleLayout();
        return;
    }
    m_layingOut = true;
    m_layoutPending = false;
    const int width = viewport()->width();
    if (width != m_measuredWidth) {
        m_measuredWidth = width;
        forgetHeights();
    }
    estimatedHeight();
    const QList<Snippet> &snippets = m_model->rows();
    const int count = int(snippets.size());
    const int viewportHeight = std::max(viewport()->height(), 1);
    QScrollBar *bar = verticalScrollBar();
    const auto setRange = [&] {
        bar->setRange(0, std::max(0, m_offsets[count] - viewportHeight));
        bar->setPageStep(viewportHeight);
    };

    int first = 0;
    int last = -1;
    // Measuring the rows brought into view moves those after them, and may bring in or push out
    // others: a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        if (m_offsetsDirty)
            computeOffsets();
        setRange();
        const int top = bar->value();
        // A list scrolled to its end stays there; otherwise the row at the top stays where it is
        // while the heights above it settle.
        const bool atEnd = top > 0 && top >= bar->maximum();
        const int anchor = std::max(
            0, int(std::upper_bound(m_offsets.cbegin(), m_offsets.cbegin() + count, top) - m_offsets.cbegin()) - 1);
        const int anchorShift = count > 0 ? top - m_offsets[anchor] : 0;
        const int from = top - int(viewportHeight * buildAhead);
        const int to = top + viewportHeight + int(viewportHeight * buildAhead);
        first = std::max(
            0, int(std::upper_bound(m_offsets.cbegin(), m_offsets.cbegin() + count, from) - m_offsets.cbegin()) - 1);
        last = first - 1;
        bool measured = false;
        for (int index = first; index < count && m_offsets[index] <= to; ++index) {
            last = index;
            if (m_heights[index] >= 0)
                continue;
            SnippetRow *row = m_rows.value(index);
            if (!row) {
                row = makeRow(snippets.at(index));
                m_rows.insert(index, row);
            }
            m_heights[index] = rowHeight(row, width);
            measured = measured || m_heights[index] != m_estimate;
        }
        if (!measured)
            break;
        computeOffsets();
        setRange();
        if (atEnd)
            bar->setValue(bar->maximum());
        else if (count > 0)
            bar->setValue(m_offsets[anchor] + anchorShift);
    }

    // Rows out of reach go; those in reach are built and placed.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it.key() < first || it.key() > last) {
            releaseRow(it.value());
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    const int top = bar->value();
    for (int index = first; index <= last; ++index) {
        SnippetRow *row = m_rows.value(index);
        if (!row) {
            row = makeRow(snippets.at(index));
            m_rows.insert(index, row);
        }
        row->setGeometry(0, m_offsets[index] - top, width, heightAt(index));
        row->show();
    }
    m_layingOut = false;
}

void SnippetListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutRows();
}

void SnippetListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    layoutRows();
}

void SnippetListView::scrollContentsBy(int, int)
{
    // Rows are placed from the bar's value, not moved by the difference.
    layoutRows();
}

bool SnippetListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        const bool handled = QAbstractScrollArea::viewportEvent(event);
        layoutRows();
        return handled;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void SnippetListView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        forgetHeights();
        scheduleLayout();
    }
}

} // namespace quill
