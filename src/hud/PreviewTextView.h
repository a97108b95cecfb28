// The preview of a finished or streaming text below the status row: a selectable text area
// (40 to 150 px high, scrolling beyond) on a faint rounded tint, with a thin scrollbar laid over
// its right edge, and Cancel, Copy and Insert.
#pragma once

#include <QWidget>

class QScrollBar;
class QTextBrowser;

namespace quill {

class DictationHUDViewModel;
class HudButton;
class Pasteboard;

class PreviewTextView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int minimumTextHeight = 40;
    static constexpr int maximumTextHeight = 150;
    static constexpr int textInset = 4;
    static constexpr int cornerRadius = 6;
    static constexpr int scrollBarWidth = 6;

    PreviewTextView(DictationHUDViewModel &viewModel, Pasteboard *pasteboard, QWidget *parent = nullptr);

    // Keeps the reader's place: a streamed preview grows under it.
    void setText(const QString &text);
    // A new preview starts at its first line.
    void scrollToTop();
    // The most the text area may take, so that the card fits its panel.
    void setTextHeightLimit(int limit);
    int textAreaHeight() const;
    QTextBrowser *textArea() const { return m_textArea; }
    // The thin scrollbar over the text; shown only when the text scrolls.
    QScrollBar *overlayScrollBar() const { return m_overlayBar; }
    // The tint behind the text: the secondary colour at 0.05.
    static QColor textBackground(const QPalette &palette);

    void cancel();
    // Copy and Insert take the whole answer: pressed while it streams, they wait for its end.
    void copy();
    void insert();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateTextHeight();
    void applyColors();
    void placeOverlayBar();
    void refreshButtons();
    void copyAndClose(const QString &text);

    DictationHUDViewModel &m_viewModel;
    Pasteboard *m_pasteboard;
    QTextBrowser *m_textArea;
    QScrollBar *m_overlayBar;
    HudButton *m_copyButton = nullptr;
    HudButton *m_insertButton = nullptr;
    int m_heightLimit = maximumTextHeight;
};

} // namespace quill
