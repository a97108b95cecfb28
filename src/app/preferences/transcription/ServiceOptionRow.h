// One transcription service as a selectable row: the whole row is the button.
#pragma once

#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"

#include <QAbstractButton>

class QLabel;

namespace quill {

class SpinnerView;
class DrawnSymbolView;

// A button subclass whose only drawing is the pressed shade; the child widgets carry the content.
class ServiceOptionRow : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ServiceOptionRow(STTServiceType service, QWidget *parent = nullptr);

    // The service is read from the stored row, so a setRow carrying a different service changes
    // it.
    STTServiceType service() const { return m_row.service; }
    const TranscriptionPreferencesViewModel::ServiceRow &row() const { return m_row; }
    // In place: nothing is rebuilt.
    void setRow(const TranscriptionPreferencesViewModel::ServiceRow &row);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Accessors for the child marks and labels, which the row owns as Qt children.
    DrawnSymbolView *selectionMark() const { return m_selection; }
    DrawnSymbolView *warningMark() const { return m_warning; }
    SpinnerView *loadingMark() const { return m_spinner; }
    DrawnSymbolView *networkMark() const { return m_network; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *descriptionLabel() const { return m_description; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Shows a filled check in the accent color when the row is selected, and an empty circle in
    // the secondary color otherwise.
    void applyColors();

    // The current row data, read by applyColors, service() and row().
    TranscriptionPreferencesViewModel::ServiceRow m_row;
    DrawnSymbolView *m_selection;
    QLabel *m_title;
    QLabel *m_description;
    SpinnerView *m_spinner;
    DrawnSymbolView *m_warning;
    DrawnSymbolView *m_network;
};

} // namespace quill
