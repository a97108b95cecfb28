/*
 * Builds one row of the on-device model list as a widget. The constructor lays out two text lines
 * and three alternative right-hand areas: a spinner while downloading, the disk size with Use and
 * Delete once downloaded, and a Download button otherwise. setRow copies a ModelRow from the view
 * model and switches visibility and texts in place. The buttons only emit request signals carrying
 * the stored row's model. A palette change repaints the trash icon in the new colour.
 */
#include "app/preferences/transcription/WhisperKitModelRow.h"

#include "app/preferences/TranscriptionWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quill {

// The size label, Use and Delete are parented to m_downloaded, so hiding that one container hides
// all three.
WhisperKitModelRow::WhisperKitModelRow(WhisperKitModel model, QWidget *parent)
    : QWidget(parent)
    , m_name(new QLabel(displayName(model), this))
    , m_recommended(new BadgeLabel(BadgeLabel::Kind::recommended, this))
    , m_active(new BadgeLabel(BadgeLabel::Kind::active, this))
    , m_size(secondaryCaption(QString(), this))
    , m_speed(new RatingView(RatingView::Kind::speed, TranscriptionPreferencesViewModel::speedDots(model), this))
    , m_quality(new RatingView(RatingView::Kind::quality, TranscriptionPreferencesViewModel::qualityDots(model), this))
    , m_downloading(new QWidget(this))
    , m_downloaded(new QWidget(this))
    , m_diskUsage(secondaryCaption(QString(), m_downloaded))
    , m_download(new QPushButton(QStringLiteral("Download"), this))
    , m_use(new QPushButton(QStringLiteral("Use"), m_downloaded))
    , m_delete(new QPushButton(m_downloaded))
{
    m_row.model = model;
    setObjectName(QStringLiteral("model-") + toRaw(model));
    m_name->setFont(headlineFont(font()));
    m_recommended->setVisible(model == TranscriptionPreferencesViewModel::recommendedModel);
    m_active->hide();

    auto *firstLine = new QHBoxLayout;
    firstLine->setSpacing(6);
    firstLine->addWidget(m_name);
    firstLine->addWidget(m_recommended);
    firstLine->addWidget(m_active);
    firstLine->addStretch(1);

    auto *secondLine = new QHBoxLayout;
    secondLine->setSpacing(8);
    secondLine->addWidget(m_size);
    secondLine->addWidget(m_speed);
    secondLine->addWidget(m_quality);
    secondLine->addStretch(1);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addLayout(firstLine);
    texts->addLayout(secondLine);

    auto *downloadingLayout = new QHBoxLayout(m_downloading);
    downloadingLayout->setContentsMargins(0, 0, 0, 0);
    downloadingLayout->setSpacing(6);
    downloadingLayout->addWidget(new SpinnerView(13, m_downloading));
    downloadingLayout->addWidget(secondaryCaption(QStringLiteral("Downloading..."), m_downloading));

    // The icon colour is taken from the current palette, which is why applyColors redoes it on a
    // palette change.
    m_delete->setIcon(transcriptionSymbolIcon(TranscriptionSymbol::trash, TranscriptionColors::red(palette()), 14));
    m_delete->setAccessibleName(QStringLiteral("Delete"));
    auto *downloadedLayout = new QHBoxLayout(m_downloaded);
    downloadedLayout->setContentsMargins(0, 0, 0, 0);
    downloadedLayout->setSpacing(8);
    downloadedLayout->addWidget(m_diskUsage);
    downloadedLayout->addWidget(m_use);
    downloadedLayout->addWidget(m_delete);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);
    // Stretch factor 1 gives the texts the spare width, so the right-hand areas keep their natural
    // size.
    layout->addLayout(texts, 1);
    layout->addWidget(m_downloading, 0, Qt::AlignVCenter);
    layout->addWidget(m_downloaded, 0, Qt::AlignVCenter);
    layout->addWidget(m_download, 0, Qt::AlignVCenter);

    // The model is read from m_row at click time, so it follows the last setRow.
    connect(m_download, &QPushButton::clicked, this, [this] { Q_EMIT downloadRequested(m_row.model); });
    connect(m_use, &QPushButton::clicked, this, [this] { Q_EMIT useRequested(m_row.model); });
    connect(m_delete, &QPushButton::clicked, this, [this] { Q_EMIT deleteRequested(m_row.model); });

    // A placeholder row until the view model supplies a real one. Its default state is
    // notDownloaded and its size is empty, so the Download button shows and the size label is
    // blank.
    TranscriptionPreferencesViewModel::ModelRow initial;
    initial.model = model;
    initial.displayName = displayName(model);
    initial.isRecommended = model == TranscriptionPreferencesViewModel::recommendedModel;
    initial.speedDots = m_speed->lit();
    initial.qualityDots = m_quality->lit();
    setRow(initial);
}

void WhisperKitModelRow::setRow(const TranscriptionPreferencesViewModel::ModelRow &row)
{
    m_row = row;
    m_name->setText(row.displayName);
    m_recommended->setVisible(row.isRecommended);
    m_active->setVisible(row.isActive);
    m_size->setText(row.nominalSize);
    using State = TranscriptionPreferencesViewModel::ModelState;
    // Exactly one of the three areas is visible, since state holds a single enum value.
    m_downloading->setVisible(row.state == State::downloading);
    m_downloaded->setVisible(row.state == State::downloaded);
    m_download->setVisible(row.state == State::notDownloaded);
    m_diskUsage->setText(row.diskUsage);
    m_use->setVisible(row.showsUseButton);
    m_delete->setEnabled(row.isDeleteEnabled);
    m_delete->setToolTip(row.deleteToolTip);
}

void WhisperKitModelRow::applyColors()
{
    m_delete->setIcon(transcriptionSymbolIcon(TranscriptionSymbol::trash, TranscriptionColors::red(palette()), 14));
}

void WhisperKitModelRow::changeEvent(QEvent *event)
{
    // The base handler runs first; only a palette change needs the icon rebuilt.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

} // namespace quill
