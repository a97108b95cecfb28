// Small building blocks of the preferences window: a button of one of our symbols and a title,
// a symbol on its own, captions in the secondary colour, and form sections.
#pragma once

#include <QAbstractButton>
#include <QLabel>

#include <functional>

class QButtonGroup;
class QFrame;
class QLayout;
class QVBoxLayout;

namespace quill {

// Colours are taken from the palette at paint time, so a new theme shows at once.
using PaletteColor = std::function<QColor(const QPalette &)>;

// Secondary text and symbols: the theme's placeholder colour where it reads on the window and
// its fields, else the text colour toned down only as far as it still does.
QColor secondaryColor(const QPalette &palette);
// What secondary text keeps against its background, a little above the 4.5:1 asked of text.
inline constexpr double secondaryTextContrast = 4.6;
// Sets the widget's placeholder colour (every group) to secondaryColor(): labels in that role,
// a field's placeholder and whatever is inside take it. Call again on a palette change.
void keepSecondaryTextReadable(QWidget *widget);
double relativeLuminance(const QColor &color);
double contrastRatio(const QColor &first, const QColor &second);
// The accent: Qt has no role of its own for it.
QColor accentColor(const QPalette &palette);

// A flat button: a symbol, a title beside it, an optional fill; no border, no rounding.
class SymbolButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit SymbolButton(const QString &symbol, const QString &title = {}, QWidget *parent = nullptr);

    void setSymbolSize(int size);
    void setForeground(PaletteColor color) { m_foreground = std::move(color); }
    void setBackground(PaletteColor color) { m_background = std::move(color); }
    void setPadding(const QMargins &padding);
    void setCentered(bool centered) { m_centered = centered; }
    // The symbol after the title, as in a link to another page.
    void setSymbolTrailing(bool trailing) { m_trailing = trailing; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // What the title needs beside its symbol, padding included.
    int contentWidth() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_symbolSize = 14;
    PaletteColor m_foreground;
    PaletteColor m_background;
    QMargins m_padding;
    bool m_centered = false;
    bool m_trailing = false;
};

// A link-styled button: the title in the link colour, an optional trailing symbol.
SymbolButton *linkButton(const QString &title, const QString &trailingSymbol, QWidget *parent);

// A titled choice of exclusive options, one radio button each; idClicked reports the user's choice.
class RadioGroup : public QWidget
{
    Q_OBJECT

public:
    RadioGroup(const QString &title, const QStringList &choices, QWidget *parent = nullptr);
    void setChecked(int id);
    int checkedId() const;
    QButtonGroup *group() const { return m_group; }

private:
    QButtonGroup *m_group;
};

// One of our symbols, tinted.
class SymbolView : public QWidget
{
    Q_OBJECT

public:
    SymbolView(const QString &symbol, int size, PaletteColor color, QWidget *parent = nullptr);
    const QString &symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    void setColor(PaletteColor color);
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_size;
    PaletteColor m_color;
};

enum class TextStyle { body, caption, caption2, callout };

// Plain text (never markup) in the secondary colour.
QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent);
void applyTextStyle(QWidget *widget, TextStyle style);
// A check box or button label shows "&" as itself.
QString literalMnemonic(QString text);

// A titled group of rows, as in a grouped form: its header, then a framed box whose layout is
// returned.
QVBoxLayout *addFormSection(QVBoxLayout *form, const QString &title, QWidget *parent, int topSpace = 0);
// A row of such a section: its content with the room a form row has above and below.
QWidget *formRow(QLayout *content, QWidget *parent);
// A thin sunken line between groups of rows.
QFrame *divider(QWidget *parent);

// Under root, a combo box, spin box or slider takes the wheel only while it has the focus: a
// turn over one that the pointer merely passes while scrolling goes to the page around it, and
// no setting changes. One filter for the whole window, so every control, also one made later,
// follows it; it lives as long as root.
class FocusedWheelGuard : public QObject
{
    Q_OBJECT

public:
    explicit FocusedWheelGuard(QWidget *root);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_root;
};

} // namespace quill
