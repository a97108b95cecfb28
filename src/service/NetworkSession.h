// The network session of the calling thread (one QNetworkAccessManager per thread that
// sends requests) and a request whose whole reply is awaited.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QtGlobal>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace quill {

// Created on first use in each thread and destroyed with the thread (or, on the main thread,
// with the application). It keeps no cache, so no reply is stored in memory or on disk.
QNetworkAccessManager &networkSession();
// Ends every request of the calling thread's session at once: each awaiting coroutine resumes with
// a NetworkError. The main thread's runs as the application quits, since a request still waiting
// then would never resume.
void abortNetworkSessionRequests();

struct HttpReply
{
    std::optional<int> statusCode; // absent when the reply was not HTTP (a "data:" address...)
    QByteArray body;
};

// The most of an error reply's body that is kept (the rest is read and dropped), and the
// largest whole reply taken at all.
inline constexpr qsizetype maxErrorBodySize = 64 * 1024;
inline constexpr qsizetype maxReplySize = 16 * 1024 * 1024;
// The longest a whole exchange may take unless the caller gives a shorter limit.
inline constexpr std::chrono::seconds defaultOverallLimit {330};

// Sends a GET through networkSession() and awaits the whole body. Any HTTP status is a reply;
// a failure in transport (including the request's transfer time-out, overallLimit, the
// longest the whole exchange may take, and a body past maxReplySize) throws NetworkError.
// A body with a status outside 200-299 is kept up to maxErrorBodySize.
QCoro::Task<HttpReply> fetchWholeReply(QNetworkRequest request,
                                       std::chrono::milliseconds overallLimit = defaultOverallLimit);
// The same for a POST of `body`, sent once through libcurl: a connection that closes before
// any answer is a NetworkError, never a second sending.
QCoro::Task<HttpReply> postWholeReply(QNetworkRequest request, QByteArray body,
                                      std::chrono::milliseconds overallLimit = defaultOverallLimit);

// The bytes as UTF-8 text; absent when they are not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

} // namespace quill
