// A list model over values that carry an `id`: moving to a new version of the list keeps the
// rows both versions begin and end with (matched by id), reports those that differ as changed,
// and removes and inserts only the rows between. A view over it updates a row in place instead
// of rebuilding the list when one value changes.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include <algorithm>

namespace quill {

template<typename T> class IdentifiedListModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    const QList<T> &rows() const { return m_rows; }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

protected:
    void setRows(const QList<T> &next)
    {
        const qsizetype shorter = std::min(m_rows.size(), next.size());
        qsizetype prefix = 0;
        while (prefix < shorter && m_rows.at(prefix).id == next.at(prefix).id)
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < shorter - prefix
               && m_rows.at(m_rows.size() - 1 - suffix).id == next.at(next.size() - 1 - suffix).id)
            ++suffix;

        if (const qsizetype removed = m_rows.size() - suffix - prefix; removed > 0) {
            beginRemoveRows({}, int(prefix), int(prefix + removed - 1));
            m_rows.remove(prefix, removed);
            endRemoveRows();
        }
        if (const qsizetype inserted = next.size() - suffix - prefix; inserted > 0) {
            beginInsertRows({}, int(prefix), int(prefix + inserted - 1));
            m_rows.insert(prefix, inserted, T {});
            std::copy(next.cbegin() + prefix, next.cbegin() + prefix + inserted, m_rows.begin() + prefix);
            endInsertRows();
        }
        for (qsizetype row = 0; row < m_rows.size(); ++row) {
            if (m_rows.at(row) == next.at(row))
                continue;
            m_rows[row] = next.at(row);
            const QModelIndex changed = index(int(row));
            Q_EMIT dataChanged(changed, changed);
        }
    }

private:
    QList<T> m_rows;
};

} // namespace quill
