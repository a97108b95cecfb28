/*
 * Sends an image to the context helper for text recognition and turns the helper's reply into
 * pieces of text, each with its box. The image travels as raw 8-bit grey rows after the request
 * line.
 */
#include "platform/linux/context/HelperTextRecognizer.h"

#include "platform/linux/context/ContextHelperProcess.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quill {

HelperTextRecognizer::HelperTextRecognizer(ContextHelperProcess &helper, int engines,
                                           std::chrono::milliseconds deadline)
    : m_helper(helper)
    , m_engines(engines)
    , m_deadline(deadline)
{
}

QCoro::Task<std::optional<QList<TextRecognizer::Piece>>> HelperTextRecognizer::recognize(QImage image)
{
    if (image.isNull())
        co_return std::nullopt;
    // Converting to 8-bit grey gives exactly one byte per pixel, so width times height is the
    // payload size.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray rows;
    rows.reserve(qsizetype(gray.width()) * gray.height());
    // Scan lines may be padded; only the first width bytes of each are copied. A 3×2 image thus
    // sends 6 bytes.
    for (int y = 0; y < gray.height(); ++y)
        rows.append(reinterpret_cast<const char *>(gray.constScanLine(y)), gray.width());
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("recognize"));
    request.insert(QStringLiteral("width"), gray.width());
    request.insert(QStringLiteral("height"), gray.height());
    // The helper uses this count to know how many raw bytes follow the JSON line.
    request.insert(QStringLiteral("bytes"), rows.size());
    request.insert(QStringLiteral("engines"), m_engines);
    const std::optional<QJsonObject> reply = co_await m_helper.request(request, m_deadline, rows);
    // A reply without a "pieces" array counts as failure, but an empty array is a valid result
    // with no text.
    if (!reply || !reply->value(QStringLiteral("pieces")).isArray())
        co_return std::nullopt;
    QList<Piece> pieces;
    for (const QJsonValue &value : reply->value(QStringLiteral("pieces")).toArray()) {
        const QJsonObject piece = value.toObject();
        // Missing keys give empty text and zero coordinates.
        pieces.append(
            {piece.value(QStringLiteral("text")).toString(),
             QRectF(piece.value(QStringLiteral("x")).toDouble(), piece.value(QStringLiteral("y")).toDouble(),
                    piece.value(QStringLiteral("w")).toDouble(), piece.value(QStringLiteral("h")).toDouble())});
    }
    co_return pieces;
}

} // namespace quill
