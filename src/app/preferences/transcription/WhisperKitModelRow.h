// One on-device model in the list: its name, badges, size and ratings, and what can be done
// with it now (download, use, delete) or its running download.
#pragma once

#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace quill {

class BadgeLabel;
class RatingView;
class SpinnerView;

// A row widget driven entirely by setRow. It keeps no state beyond the last row it was given.
class WhisperKitModelRow : public QWidget
{
    Q_OBJECT

public:
    explicit WhisperKitModelRow(WhisperKitModel model, QWidget *parent = nullptr);

    // The model from the last row set, which starts as the constructor's model.
    WhisperKitModel model() const { return m_row.model; }
    const TranscriptionPreferencesViewModel::ModelRow &row() const { return m_row; }
    // In place: nothing is rebuilt.
    void setRow(const TranscriptionPreferencesViewModel::ModelRow &row);

    // These getters hand out child widgets that the row keeps owning through Qt parenting.
    QLabel *nameLabel() const { return m_name; }
    BadgeLabel *recommendedBadge() const { return m_recommended; }
    BadgeLabel *activeBadge() const { return m_active; }
    QLabel *sizeLabel() const { return m_size; }
    RatingView *speedRating() const { return m_speed; }
    RatingView *qualityRating() const { return m_quality; }
    QWidget *downloadingArea() const { return m_downloading; }
    QLabel *diskUsageLabel() const { return m_diskUsage; }
    QPushButton *downloadButton() const { return m_download; }
    QPushButton *useButton() const { return m_use; }
    QPushButton *deleteButton() const { return m_delete; }

Q_SIGNALS:
    // Requests only: the row changes nothing itself and waits for the next setRow.
    void downloadRequested(WhisperKitModel model);
    void deleteRequested(WhisperKitModel model);
    void useRequested(WhisperKitModel model);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyColors();

    // The last row applied; the buttons read its model when clicked.
    TranscriptionPreferencesViewModel::ModelRow m_row;
    QLabel *m_name;
    BadgeLabel *m_recommended;
    BadgeLabel *m_active;
    QLabel *m_size;
    RatingView *m_speed;
    RatingView *m_quality;
    QWidget *m_downloading;
    // Holds the size label, Use and Delete, so they show and hide together.
    QWidget *m_downloaded;
    QLabel *m_diskUsage;
    QPushButton *m_download;
    QPushButton *m_use;
    QPushButton *m_delete;
};

} // namespace quill
