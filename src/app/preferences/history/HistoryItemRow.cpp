/*
 * A collapsible card for one history item whose widgets are made only when build runs. Until then
 * the row reports collapsedHeight as its size, and each setter that touches widgets checks
 * m_built. build lays out a summary line (chevron, one-line preview, Retry if offered, Copy), an
 * expanded area with the full text and tags, and a details line of time, application and optional
 * mode. setExpanded switches the chevron and either shows or hides the expanded area at once or
 * animates the row's fixed height between its two measured heights. A left press and release
 * inside the row emits toggleRequested, leaving the expansion to the owner.
 */
#include "app/preferences/history/HistoryItemRow.h"

#include "app/preferences/LineLimitedLabel.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/history/MetadataTag.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quill {

namespace {

// The expanded area and the details line start 20 pixels in: the 12-pixel chevron box plus the
// summary's 8-pixel spacing, so they line up under the preview text.
constexpr int detailsIndent = 20;

QLabel *styleSecondary(QLabel *label, qreal points)
{
    label->setTextFormat(Qt::PlainText);
    // The PlaceholderText role gives these labels the palette's secondary grey.
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setFont(historyFont(label->font(), points));
    return label;
}

QLabel *secondaryText(const QString &text, qreal points, QWidget *parent)
{
    return styleSecondary(new QLabel(text, parent), points);
}

// One line that gives way to the row's buttons: cut with an ellipsis where the row is too
// narrow, as the per-app list cuts its names. Screen readers get the whole text.
class ElidingLabel final : public QLabel
{
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override
    {
        // Only an ellipsis wide, so the layout can shrink the label almost to nothing and give the
        // room to its neighbours; the height stays QLabel's.
        return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")), QLabel::minimumSizeHint().height());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setPen(palette().color(foregroundRole()));
        // Elided to the contents width on every paint, so a resize cuts the text again without a
        // new setText.
        painter.drawText(area, int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

HistoryItemRow::HistoryItemRow(const HistoryItem &item, bool expanded, int collapsedHeight, QWidget *parent)
    : QWidget(parent)
    , m_item(item)
    , m_expanded(expanded)
    , m_collapsedHeight(collapsedHeight)
{
    // Fixed vertical policy: the height comes from the size hint, and the animation overrides it
    // with setFixedHeight while it runs.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void HistoryItemRow::build(const HistoryViewModel::Details &details)
{
    // Later calls do nothing; the widgets are made once.
    if (m_built)
        return;
    m_built = true;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);

    auto *summary = new QHBoxLayout;
    summary->setSpacing(8);
    auto *chevronBox = new QWidget(this);
    chevronBox->setFixedWidth(12);
    m_chevron = new SymbolView(QStringLiteral("chevron.right"), 10, &secondaryColor, chevronBox);
    m_preview = new LineLimitedLabel(this);
    m_preview->setFont(historyFont(font(), 13));
    // Quoted previews keep the normal text colour; every other preview uses the secondary colour.
    if (HistoryViewModel::isPreviewQuoted(m_item)) {
        m_preview->setText(QLatin1Char('"') + HistoryViewModel::previewText(m_item) + QLatin1Char('"'));
    } else {
        m_preview->setText(HistoryViewModel::previewText(m_item));
        m_preview->setColor(&secondaryColor);
    }
    // The chevron sits on the first line of the preview, however many lines that has.
    const int firstLine = m_preview->fontMetrics().lineSpacing();
    chevronBox->setFixedHeight(firstLine);
    // Centres the 10-pixel chevron in the first line: with a line spacing of 16 it sits at y 3.
    m_chevron->move(1, (firstLine - 10) / 2);
    summary->addWidget(chevronBox, 0, Qt::AlignTop);
    summary->addWidget(m_preview, 1, Qt::AlignTop);
    const auto action = [this](const QString &symbol, const QString &name) {
        auto *button = new SymbolButton(symbol, QString(), this);
        button->setSymbolSize(12);
        button->setPadding(QMargins(2, 2, 2, 2));
        button->setForeground(&secondaryColor);
        button->setToolTip(name);
        button->setAccessibleName(name);
        return button;
    };
    // Retry exists only if it was offered when build ran. An enabled state set earlier through
    // setRetryEnabled is kept in m_retryEnabled and applied here.
    if (m_retryOffered) {
        m_retry = action(QStringLiteral("arrow.clockwise"), QStringLiteral("Retry"));
        m_retry->setEnabled(m_retryEnabled);
        connect(m_retry, &QAbstractButton::clicked, this, &HistoryItemRow::retryRequested);
        summary->addWidget(m_retry, 0, Qt::AlignTop);
    }
    m_copy = action(QStringLiteral("doc.on.doc"), QStringLiteral("Copy to clipboard"));
    connect(m_copy, &QAbstractButton::clicked, this, &HistoryItemRow::copyRequested);
    summary->addWidget(m_copy, 0, Qt::AlignTop);
    // A failed dictation may have kept no words: there is nothing to copy.
    m_copy->setVisible(!m_item.text.trimmed().isEmpty());
    layout->addLayout(summary);

    m_expandedArea = new QWidget(this);
    auto *expanded = new QVBoxLayout(m_expandedArea);
    expanded->setContentsMargins(detailsIndent, 4, 0, 0);
    expanded->setSpacing(4);
    m_fullText = secondaryText(m_item.text, 12, m_expandedArea);
    m_fullText->setWordWrap(true);
    m_fullText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_fullText->setCursor(Qt::IBeamCursor);
    expanded->addWidget(m_fullText);
    // Without tags no tags row is made, and tags() then returns an empty list.
    if (const std::optional<QList<HistoryViewModel::Tag>> tags = HistoryViewModel::tags(m_item)) {
        m_tagsRow = new QWidget(m_expandedArea);
        auto *row = new QHBoxLayout(m_tagsRow);
        row->setContentsMargins(0, 4, 0, 0);
        row->setSpacing(6);
        for (const HistoryViewModel::Tag &tag : *tags)
            row->addWidget(new MetadataTag(tag.label, tag.icon, m_tagsRow));
        row->addStretch(1);
        expanded->addWidget(m_tagsRow);
    }
    layout->addWidget(m_expandedArea);

    auto *detailsLine = new QHBoxLayout;
    detailsLine->setContentsMargins(detailsIndent, 0, 0, 0);
    detailsLine->setSpacing(4);
    m_time = secondaryText(QString(), 11, this);
    m_application = styleSecondary(new ElidingLabel(this), 11);
    m_application->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Only the separator before the mode is kept, to hide with the mode; the one between time and
    // application is always shown.
    m_modeSeparator = secondaryText(QStringLiteral("·"), 13, this);
    m_mode = secondaryText(QString(), 11, this);
    detailsLine->addWidget(m_time);
    detailsLine->addWidget(secondaryText(QStringLiteral("·"), 13, this));
    detailsLine->addWidget(m_application);
    detailsLine->addWidget(m_modeSeparator);
    detailsLine->addWidget(m_mode);
    detailsLine->addStretch(1);
    layout->addLayout(detailsLine);

    // These need m_built and the widgets just made, so they come last; the area's visibility then
    // follows the state given to the constructor or a setExpanded before build.
    setDetails(details);
    applyExpansion();
    m_expandedArea->setVisible(m_expanded);
    updateGeometry();
}

void HistoryItemRow::setRetryEnabled(bool enabled)
{
    m_retryEnabled = enabled;
    if (m_retry)
        m_retry->setEnabled(enabled);
}

QList<MetadataTag *> HistoryItemRow::tags() const
{
    return m_tagsRow ? m_tagsRow->findChildren<MetadataTag *>() : QList<MetadataTag *>();
}

QString HistoryItemRow::detailsText() const
{
    if (!m_built)
        return {};
    // Rebuilt from the labels rather than stored: the mode counts only while its label is visible
    // within the row, which is when setDetails was given a mode.
    HistoryViewModel::Details details {m_time->text(), m_application->text(), std::nullopt};
    if (m_mode->isVisibleTo(this))
        details.mode = m_mode->text();
    return details.text();
}

void HistoryItemRow::setDetails(const HistoryViewModel::Details &details)
{
    if (!m_built)
        return;
    m_time->setText(details.time);
    m_application->setText(details.application);
    m_application->setToolTip(details.application);
    m_mode->setText(details.mode.value_or(QString()));
    m_modeSeparator->setVisible(details.mode.has_value());
    m_mode->setVisible(details.mode.has_value());
}

void HistoryItemRow::applyExpansion()
{
    m_chevron->setSymbol(m_expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"));
    // One line either way: the whole text is the row's summary, and the expanded area shows it all.
    m_preview->setMaximumLines(1);
}

// Measures by changing the area's visibility as a side effect; setExpanded sets it again right
// after.
int HistoryItemRow::heightWithExpandedArea(bool shown)
{
    m_expandedArea->setVisible(shown);
    return layout()->totalHeightForWidth(width());
}

void HistoryItemRow::setExpanded(bool expanded, bool animated)
{
    // The same state returns early. Before build only the flag changes, so build later opens the
    // row in that state.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    if (!m_built)
        return;
    if (m_animation)
        m_animation->stop();
    // Lifts any fixed height left by an interrupted animation; the new one starts from the row's
    // current, possibly mid-way, height.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    applyExpansion();
    // A hidden row switches at once, since there is nothing to see animate.
    if (!animated || !isVisible()) {
        m_expandedArea->setVisible(m_expanded);
        updateGeometry();
        return;
    }
    // For example, expanding from 40 to 120 fixes the row's height to each value in between over
    // animationMs, with ease-in-out.
    const int from = height();
    const int to = heightWithExpandedArea(m_expanded);
    // Shown while it folds away; hidden once folded.
    m_expandedArea->setVisible(true);
    auto *animation = new QVariantAnimation(this);
    m_animation = animation;
    animation->setDuration(animationMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(from);
    animation->setEndValue(to);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedHeight(value.toInt()); });
    // When it ends the fixed height is lifted and the area gets its final visibility, so the
    // layout takes over again.
    connect(animation, &QVariantAnimation::finished, this, [this] {
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
        m_expandedArea->setVisible(m_expanded);
        updateGeometry();
    });
    // Deleted when it stops, whether it runs to the end or a later setExpanded stops it.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QSize HistoryItemRow::sizeHint() const
{
    // An unbuilt row reports zero width and the collapsed height, so a list can place it before it
    // is built.
    if (!m_built)
        return QSize(0, m_collapsedHeight);
    return QWidget::sizeHint();
}

QSize HistoryItemRow::minimumSizeHint() const
{
    if (!m_built)
        return QSize(0, m_collapsedHeight);
    return QWidget::minimumSizeHint();
}

void HistoryItemRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Only the rounded card is painted; the child widgets draw themselves on top of it.
    card.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(card, palette().color(QPalette::Base));
}

void HistoryItemRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // The press is remembered so that a release counts as a click only when the left press
        // started on the row itself.
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void HistoryItemRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the row, or one with no matching left press, is no click, so dragging off
    // the row cancels the toggle.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click) {
        event->accept();
        Q_EMIT toggleRequested();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace quill
