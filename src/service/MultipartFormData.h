// A multipart/form-data body written byte by byte: every line ends in CR LF, values are
// written as they stand, and the boundary is the caller's.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace quill {

class MultipartFormData
{
public:
    explicit MultipartFormData(QByteArray boundary, qsizetype expectedSize = 0);

    // A new boundary: a random UUID in upper-case canonical form.
    static QByteArray newBoundary();

    const QByteArray &boundary() const { return m_boundary; }
    // "multipart/form-data; boundary=" and the boundary.
    QByteArray contentType() const;

    void addFile(QByteArrayView name, QByteArrayView fileName, QByteArrayView contentType, QByteArrayView bytes);
    void addField(QByteArrayView name, QByteArrayView value);
    // The body with its closing boundary line; the form is not to be added to afterwards.
    QByteArray finish();

private:
    void addDelimiter();

    QByteArray m_boundary;
    QByteArray m_body;
};

} // namespace quill
