// Plain text wrapped to the widget's width and cut to a number of lines, the last one shown
// ends in an ellipsis when more would follow; hard line breaks count as line ends.
#pragma once

#include "app/preferences/PreferencesWidgets.h"

#include <QStringList>
#include <QWidget>

namespace quill {

class LineLimitedLabel : public QWidget
{
    Q_OBJECT

public:
    explicit LineLimitedLabel(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // 0: as many lines as the text needs.
    void setMaximumLines(int lines);
    int maximumLines() const { return m_maximumLines; }
    // The text's colour, from the palette at paint time; none: the window text.
    void setColor(PaletteColor color);

    // The lines as drawn at the current width.
    QStringList visibleLines() const { return linesFor(width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QStringList linesFor(int width) const;

    QString m_text;
    int m_maximumLines = 0;
    PaletteColor m_color;
    // The last layout asked for, by width: a layout pass asks several times.
    mutable int m_cachedWidth = -1;
    mutable QStringList m_cachedLines;
};

} // namespace quill
