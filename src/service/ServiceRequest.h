// The rules every request to the web service follows: how its address is formed, the
// headers that name the user and the client program, and redirects that never carry a key
// to another host.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace quill {

// "macos/<version> (native; prod)", the version being the application's own
// (QCoreApplication::applicationVersion()), or "unknown" when it has none.
QString clientHeaderValue();
QString clientHeaderValue(const QString &shortVersion);

// "Bearer " followed by the key; an empty key gives "Bearer ". Characters that a header
// value can't hold (line breaks and other controls) are left out, so a key can never add a
// header line of its own.
QByteArray bearerAuthorization(const QString &key);

// The base address and the path joined as plain text, then parsed strictly. Nothing when the
// text is no URL; a URL without scheme or host (from an empty base) is returned and fails
// when sent. A base ending in "/" gives a doubled slash, which is kept.
std::optional<QUrl> requestUrl(const QString &baseAddress, const QString &path);

struct ServiceRequestOptions
{
    QString bearerKey{};
    bool sendsClientHeader = true; // "X-Client"
    QByteArray contentType{}; // left out when empty
    QByteArray accept{}; // left out when empty
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(60); // longest silence
};

// An HTTP request for QNetworkAccessManager with the headers in the service's order
// ("Authorization", "Content-Type", "Accept", "X-Client"). Redirects are followed only
// within the same scheme, host and port, so a key never reaches a host it wasn't meant for.
// For QNetworkAccessManager only: QWebSocket writes the path as it stands and needs no
// httpRequestTarget(). CurlTransfer sends the same request through libcurl, with the same
// headers and redirect rule, and the path as it stood before httpRequestTarget().
QNetworkRequest makeServiceRequest(const QUrl &url, const ServiceRequestOptions &options);

// The URL to hand to QNetworkAccessManager so that the path is sent as it stands.
// QNetworkAccessManager normalises the path when it writes the request line, which folds a
// leading "//" into "/"; a "/." in front survives that normalisation as the original path.
QUrl httpRequestTarget(const QUrl &url);

} // namespace quill
