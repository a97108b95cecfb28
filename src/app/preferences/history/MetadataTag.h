// A small badge of the History tab: a symbol and a label on a faint rounded fill. Also the sizes
// the tab's texts are given in, scaled from the platform's default font.
#pragma once

#include <QFont>
#include <QWidget>

namespace quill {

// A font of base's family at `points` of the other platform's scale, where 13 is the body size.
QFont historyFont(const QFont &base, qreal points, QFont::Weight weight = QFont::Normal);

class MetadataTag : public QWidget
{
    Q_OBJECT

public:
    MetadataTag(const QString &label, const QString &icon, QWidget *parent = nullptr);

    QString label() const { return m_label; }
    QString icon() const { return m_icon; }

    QSize sizeHint() const override;
    // Long labels give way to their neighbours, cut with an ellipsis.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QString m_icon;
};

} // namespace quill
