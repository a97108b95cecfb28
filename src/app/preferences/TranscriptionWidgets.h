// Small pieces the Transcription tab is drawn with: symbols painted in a colour, a spinning
// progress indicator, a badge, a five-dot rating and a titled group of rows.
#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QWidget>

#include <memory>

class QBasicTimer;
class QPainter;
class QVBoxLayout;

namespace quill {

enum class TranscriptionSymbol {
    checkmarkCircleFill,
    circle,
    exclamationmarkTriangleFill,
    wifi,
    trash,
    hareFill,
    target,
};

// Draws a symbol into a square of side size, in colour.
void paintTranscriptionSymbol(QPainter &painter, TranscriptionSymbol symbol, const QRectF &box, const QColor &color);
QIcon transcriptionSymbolIcon(TranscriptionSymbol symbol, const QColor &color, int size);

class DrawnSymbolView : public QWidget
{
    Q_OBJECT

public:
    DrawnSymbolView(TranscriptionSymbol symbol, QColor color, int size, QWidget *parent = nullptr);

    TranscriptionSymbol symbol() const { return m_symbol; }
    QColor color() const { return m_color; }
    void setSymbol(TranscriptionSymbol symbol, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TranscriptionSymbol m_symbol;
    QColor m_color;
};

// Turns only while shown.
class SpinnerView : public QWidget
{
    Q_OBJECT

public:
    explicit SpinnerView(int size, QWidget *parent = nullptr);
    ~SpinnerView() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_step = 0;
    std::unique_ptr<QBasicTimer> m_timer;
};

// A caption-sized text on a tinted rounded rectangle.
class BadgeLabel : public QLabel
{
    Q_OBJECT

public:
    enum class Kind { recommended, active };
    BadgeLabel(Kind kind, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyColors();
    Kind m_kind;
};

// A symbol, five dots of which the first lit ones take the colour, and a word.
class RatingView : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { speed, quality };
    RatingView(Kind kind, int lit, QWidget *parent = nullptr);

    int lit() const { return m_lit; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor color() const;
    QString word() const;
    Kind m_kind;
    int m_lit;
};

// A section of a grouped form: a header over a rounded box whose rows are divided by lines.
class GroupedSection : public QWidget
{
    Q_OBJECT

public:
    explicit GroupedSection(const QString &header, QWidget *parent = nullptr);

    QLabel *header() const { return m_header; }
    // divided: a line above it, from the row before.
    void addRow(QWidget *row, bool divided = true);

private:
    QLabel *m_header;
    QFrame *m_box;
    QVBoxLayout *m_rows;
};

namespace TranscriptionColors {
QColor secondary(const QPalette &palette);
QColor accent(const QPalette &palette);
QColor green(const QPalette &palette);
QColor orange();
QColor red(const QPalette &palette);
QColor blue(const QPalette &palette);
} // namespace TranscriptionColors

// Fonts of the tab's texts, from the widget's own.
QFont headlineFont(const QFont &base);
QFont captionFont(const QFont &base);
QFont calloutFont(const QFont &base);
// A label in caption size and the secondary colour.
QLabel *secondaryCaption(const QString &text, QWidget *parent = nullptr);
void setTextColor(QWidget *widget, const QColor &color);

} // namespace quill
