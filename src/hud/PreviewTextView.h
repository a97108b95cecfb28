// The preview of a finished or streaming text below the status row: a selectable text area
// (40 to 150 px high, scrolling beyond) and Cancel, Copy and Insert.
#pragma once

#include <QWidget>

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

    PreviewTextView(DictationHUDViewModel &viewModel, Pasteboard *pasteboard, QWidget *parent = nullptr);

    void setText(const QString &text);
    // The most the text area may take, so that the card fits its panel.
    void setTextHeightLimit(int limit);
    int textAreaHeight() const;
    QTextBrowser *textArea() const { return m_textArea; }

    void cancel();
    void copy();
    void insert();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateTextHeight();

    DictationHUDViewModel &m_viewModel;
    Pasteboard *m_pasteboard;
    QTextBrowser *m_textArea;
    int m_heightLimit = maximumTextHeight;
};

} // namespace quill
