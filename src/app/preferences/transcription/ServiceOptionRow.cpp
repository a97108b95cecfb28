/*
 * A clickable row for one transcription service, where the whole widget is the button. It holds a
 * selection circle, a title and description, and optional spinner, warning and network marks, all
 * laid out in one line. The constructor fills the row data from the view model's static lookups
 * for the service. setRow then replaces that data wholesale and updates the labels and marks in
 * place. applyColors derives the selection symbol and colors from the stored row and the palette,
 * so it runs after each row change and on palette changes.
 */
#include "app/preferences/transcription/ServiceOptionRow.h"

#include "app/preferences/TranscriptionWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quill {

ServiceOptionRow::ServiceOptionRow(STTServiceType service, QWidget *parent)
    : QAbstractButton(parent)
    , m_selection(new DrawnSymbolView(TranscriptionSymbol::circle, {}, 18, this))
    , m_title(new QLabel(this))
    , m_description(secondaryCaption(QString(), this))
    , m_spinner(new SpinnerView(12, this))
    , m_warning(new DrawnSymbolView(TranscriptionSymbol::exclamationmarkTriangleFill, TranscriptionColors::orange(), 15,
                                    this))
    , m_network(new DrawnSymbolView(TranscriptionSymbol::wifi, {}, 13, this))
{
    m_row.service = service;
    m_row.title = TranscriptionPreferencesViewModel::serviceTitle(service);
    m_row.description = TranscriptionPreferencesViewModel::serviceDescription(service);
    m_row.hasNetworkMark = TranscriptionPreferencesViewModel::hasNetworkMark(service);
    setObjectName(QStringLiteral("service-") + toRaw(service));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(m_row.title);

    m_title->setFont(headlineFont(font()));
    m_title->setText(m_row.title);
    m_description->setText(m_row.description);
    // The labels ignore the mouse, so a press on the text reaches the button and counts as a click
    // on the row.
    for (QWidget *child : {static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_description)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(m_title);
    texts->addWidget(m_description);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 7, 2, 7);
    layout->setSpacing(10);
    layout->addWidget(m_selection, 0, Qt::AlignVCenter);
    layout->addLayout(texts, 1);
    layout->addWidget(m_spinner, 0, Qt::AlignVCenter);
    layout->addWidget(m_warning, 0, Qt::AlignVCenter);
    layout->addWidget(m_network, 0, Qt::AlignVCenter);

    // The spinner and warning stay hidden until setRow brings a row that is loading or warns; the
    // network mark depends only on the service.
    m_spinner->hide();
    m_warning->hide();
    m_network->setVisible(m_row.hasNetworkMark);
    applyColors();
}

void ServiceOptionRow::setRow(const TranscriptionPreferencesViewModel::ServiceRow &row)
{
    // The whole row is replaced, including isSelected, which applyColors reads at the end.
    m_row = row;
    m_title->setText(row.title);
    m_description->setText(row.description);
    m_spinner->setVisible(row.isLoading);
    m_warning->setVisible(row.showsWarning);
    m_warning->setToolTip(row.warningText);
    m_network->setVisible(row.hasNetworkMark);
    applyColors();
}

void ServiceOptionRow::applyColors()
{
    const QPalette &p = palette();
    m_selection->setSymbol(m_row.isSelected ? TranscriptionSymbol::checkmarkCircleFill : TranscriptionSymbol::circle,
                           m_row.isSelected ? TranscriptionColors::accent(p) : TranscriptionColors::secondary(p));
    m_network->setSymbol(TranscriptionSymbol::wifi, TranscriptionColors::secondary(p));
}

void ServiceOptionRow::changeEvent(QEvent *event)
{
    // Palette changes recolor the marks, because their colors are taken from the palette once and
    // do not follow it.
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

// The size comes straight from the layout, so the row is as tall as its content plus the 7-pixel
// top and bottom margins.
QSize ServiceOptionRow::sizeHint() const { return layout()->sizeHint(); }

QSize ServiceOptionRow::minimumSizeHint() const { return layout()->minimumSize(); }

void ServiceOptionRow::paintEvent(QPaintEvent *)
{
    // The row is plain; pressing it shows a light shade over its whole rectangle.
    if (!isDown())
        return;
    QPainter painter(this);
    QColor shade = palette().color(QPalette::WindowText);
    shade.setAlphaF(0.08);
    painter.fillRect(rect(), shade);
}

} // namespace quill
