// One entry of the History tab's list: a rounded card whose summary line (chevron, quoted
// preview, Retry for a failed dictation, copy button) and details line are always shown, and
// whose whole text and tags show while it is expanded. A click anywhere on it but the buttons and
// the selectable text asks to toggle it. A row starts as an empty card of the collapsed height
// and builds its contents when the list first shows it.
#pragma once

#include "app/preferences/history/HistoryViewModel.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace quill {

class LineLimitedLabel;
class MetadataTag;
class SymbolButton;
class SymbolView;

class HistoryItemRow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int animationMs = 200;

    HistoryItemRow(const HistoryItem &item, bool expanded, int collapsedHeight, QWidget *parent = nullptr);

    const HistoryItem &item() const { return m_item; }
    bool isBuilt() const { return m_built; }
    void build(const HistoryViewModel::Details &details);
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded, bool animated);
    void setDetails(const HistoryViewModel::Details &details);
    // Whether the summary line has Retry: set before the row is built.
    void setRetryOffered(bool offered) { m_retryOffered = offered; }
    void setRetryEnabled(bool enabled);

    // The parts, once built.
    SymbolView *chevron() const { return m_chevron; }
    LineLimitedLabel *previewLabel() const { return m_preview; }
    SymbolButton *copyButton() const { return m_copy; }
    SymbolButton *retryButton() const { return m_retry; }
    QLabel *fullTextLabel() const { return m_fullText; }
    QWidget *tagsRow() const { return m_tagsRow; }
    QList<MetadataTag *> tags() const;
    QLabel *detailsTimeLabel() const { return m_time; }
    // The details line as shown.
    QString detailsText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void toggleRequested();
    void copyRequested();
    void retryRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void applyExpansion();
    int heightWithExpandedArea(bool shown);

    HistoryItem m_item;
    bool m_expanded;
    int m_collapsedHeight;
    bool m_built = false;
    bool m_pressed = false;
    bool m_retryOffered = false;
    bool m_retryEnabled = true;

    SymbolView *m_chevron = nullptr;
    LineLimitedLabel *m_preview = nullptr;
    SymbolButton *m_copy = nullptr;
    SymbolButton *m_retry = nullptr;
    QWidget *m_expandedArea = nullptr;
    QLabel *m_fullText = nullptr;
    QWidget *m_tagsRow = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_application = nullptr;
    QLabel *m_modeSeparator = nullptr;
    QLabel *m_mode = nullptr;
    QPointer<QVariantAnimation> m_animation;
};

} // namespace quill
