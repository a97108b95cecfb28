// The Snippets tab's list: a scroll area over SnippetListModel that holds row widgets only for
// the snippets in view (and half a view above and below), placed by their heights. A height is
// measured once its row is built and estimated as one line of content before, so a list of
// thousands costs what a screenful does. A row is updated in place when its snippet changes and
// moves with it when rows are inserted or removed before it.
#pragma once

#include "settings/Snippet.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QMap>

namespace quill {

class SnippetListModel;
class SnippetRow;

class SnippetListView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit SnippetListView(SnippetListModel *model, QWidget *parent = nullptr);
    ~SnippetListView() override;

    // The row of the snippet at index, when it is built.
    SnippetRow *row(int index) const { return m_rows.value(index); }
    int builtRowCount() const { return int(m_rows.size()); }

    // The list takes what room its page gives it, and scrolls inside it.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Places the rows now rather than from the event loop.
    void layoutRows();

Q_SIGNALS:
    void toggled(const QUuid &id, bool enabled);
    void editRequested(const quill::Snippet &snippet);
    void deleteRequested(const QUuid &id);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    SnippetRow *makeRow(const Snippet &snippet);
    void releaseRow(SnippetRow *row);
    void rowsInserted(int first, int last);
    void rowsRemoved(int first, int last);
    void rowsChanged(int first, int last);
    void modelReset();
    void scheduleLayout();
    void forgetHeights();
    int estimatedHeight();
    int heightAt(int index) const;
    void computeOffsets();

    SnippetListModel *m_model;
    // Built rows by their index in the model.
    QMap<int, SnippetRow *> m_rows;
    // Rows out of view, kept for reuse.
    QList<SnippetRow *> m_spare;
    // Measured heights at m_measuredWidth; -1: not measured.
    QList<int> m_heights;
    int m_measuredWidth = -1;
    int m_estimate = -1;
    // Where each row starts, and the end of the last; valid unless m_offsetsDirty.
    QList<int> m_offsets;
    bool m_offsetsDirty = true;
    bool m_layoutPending = false;
    bool m_layingOut = false;
};

} // namespace quill
