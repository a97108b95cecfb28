/*
 * Builds a multipart/form-data body in memory. Each part starts with a delimiter line and its
 * headers, and finish appends the closing delimiter and hands the body over.
 */
#include "service/MultipartFormData.h"

#include "settings/UuidText.h"

#include <QUuid>

namespace quill {

MultipartFormData::MultipartFormData(QByteArray boundary, qsizetype expectedSize)
    : m_boundary(std::move(boundary))
{
    // The extra 1024 bytes leave room for delimiters and part headers.
    m_body.reserve(expectedSize + 1024);
}

QByteArray MultipartFormData::newBoundary() { return uuidText(QUuid::createUuid()).toLatin1(); }

QByteArray MultipartFormData::contentType() const { return "multipart/form-data; boundary=" + m_boundary; }

void MultipartFormData::addDelimiter()
{
    m_body += "--";
    m_body += m_boundary;
    m_body += "\r\n";
}

void MultipartFormData::addFile(QByteArrayView name, QByteArrayView fileName, QByteArrayView contentType,
                                QByteArrayView bytes)
{
    addDelimiter();
    m_body += "Content-Disposition: form-data; name=\"";
    m_body += name;
    m_body += "\"; filename=\"";
    m_body += fileName;
    m_body += "\"\r\nContent-Type: ";
    m_body += contentType;
    // The blank line ends the headers; the bytes follow unchanged, then CR LF.
    m_body += "\r\n\r\n";
    m_body += bytes;
    m_body += "\r\n";
}

void MultipartFormData::addField(QByteArrayView name, QByteArrayView value)
{
    addDelimiter();
    m_body += "Content-Disposition: form-data; name=\"";
    m_body += name;
    m_body += "\"\r\n\r\n";
    m_body += value;
    m_body += "\r\n";
}

QByteArray MultipartFormData::finish()
{
    m_body += "--";
    m_body += m_boundary;
    m_body += "--\r\n";
    // The body is moved out, so the form holds nothing usable afterwards.
    return std::move(m_body);
}

} // namespace quill
