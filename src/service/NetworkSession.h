// The network session of the calling thread (one QNetworkAccessManager per thread that
// sends requests) and a request whose whole reply is awaited.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace quill {

// Created on first use in each thread and destroyed with the thread (or, on the main thread,
// with the application). It keeps no cache, so no reply is stored in memory or on disk.
QNetworkAccessManager &networkSession();

struct HttpReply
{
    std::optional<int> statusCode; // absent when the reply was not HTTP (a "data:" address...)
    QByteArray body;
};

// Sends a GET through networkSession() and awaits the whole body. Any HTTP status is a reply;
// a failure in transport (including the request's transfer time-out and overallLimit, the
// longest the whole exchange may take) throws NetworkError.
QCoro::Task<HttpReply> fetchWholeReply(QNetworkRequest request,
                                       std::optional<std::chrono::milliseconds> overallLimit = std::nullopt);
// The same for a POST of `body`.
QCoro::Task<HttpReply> postWholeReply(QNetworkRequest request, QByteArray body,
                                      std::optional<std::chrono::milliseconds> overallLimit = std::nullopt);

// The bytes as UTF-8 text; absent when they are not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

} // namespace quill
