// Text read from an image.
#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>

#include <optional>

namespace quill {

class TextRecognizer
{
public:
    // One recognised line.
    struct Piece
    {
        QString text;
        // In fractions of the image's size, y from the top.
        QRectF box;

        bool operator==(const Piece &) const = default;
    };

    virtual ~TextRecognizer() = default;

    // The lines found, in no particular order; absent when recognition failed.
    virtual QCoro::Task<std::optional<QList<Piece>>> recognize(QImage image) = 0;
};

// Recognises nothing.
class NullTextRecognizer final : public TextRecognizer
{
public:
    QCoro::Task<std::optional<QList<Piece>>> recognize(QImage) override { co_return std::nullopt; }
};

} // namespace quill
