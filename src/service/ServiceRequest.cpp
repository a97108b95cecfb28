/*
 * Builds the parts shared by every web service request: the client header value, a bearer header
 * with control bytes removed, a URL from base and path, and an adjusted request target for
 * QNetworkAccessManager. makeServiceRequest ties them together by passing the URL through
 * httpRequestTarget, setting the same-origin redirect policy and the timeout, and then adding the
 * headers.
 */
#include "service/ServiceRequest.h"

#include <QCoreApplication>

namespace quill {

QString clientHeaderValue()
{
    return clientHeaderValue(QCoreApplication::applicationVersion());
}

QString clientHeaderValue(const QString &shortVersion)
{
    // The service expects the other platform's literal client name.
    const QString version = shortVersion.isEmpty() ? QStringLiteral("unknown") : shortVersion;
    return QStringLiteral("macos/") + version + QStringLiteral(" (native; prod)");
}

QByteArray bearerAuthorization(const QString &key)
{
    QByteArray value = "Bearer ";
    const QByteArray utf8 = key.toUtf8();
    value.reserve(value.size() + utf8.size());
    // The filter works on the key's UTF-8 bytes: 0x00–0x1F except tab, and 0x7F, are dropped,
    // while bytes of multibyte characters pass. For example, "ab\r\nX: y" gives "Bearer abX: y",
    // which stays one header line.
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            continue;
        value.append(c);
    }
    return value;
}

std::optional<QUrl> requestUrl(const QString &baseAddress, const QString &path)
{
    // Strict parsing makes text with characters a URL may not hold invalid, and that gives
    // nothing.
    const QUrl url(baseAddress + path, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QUrl httpRequestTarget(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1String("//")))
        return url;
    QUrl target = url;
    // A path "//a/b" becomes "/.//a/b"; any other path returns the URL unchanged.
    target.setPath(QStringLiteral("/.") + path, QUrl::StrictMode);
    return target;
}

QNetworkRequest makeServiceRequest(const QUrl &url, const ServiceRequestOptions &options)
{
    QNetworkRequest request(httpRequestTarget(url));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(options.transferTimeout.count()));
    // Raw headers go out in the order they are set.
    request.setRawHeader("Authorization", bearerAuthorization(options.bearerKey));
    if (!options.contentType.isEmpty())
        request.setRawHeader("Content-Type", options.contentType);
    if (!options.accept.isEmpty())
        request.setRawHeader("Accept", options.accept);
    if (options.sendsClientHeader)
        request.setRawHeader("X-Client", clientHeaderValue().toUtf8());
    return request;
}

} // namespace quill
