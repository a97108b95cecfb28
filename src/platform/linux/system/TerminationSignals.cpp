/*
 * Turns SIGTERM, SIGINT and SIGHUP into the received signal through a socket pair. The handler
 * writes the signal's number as one byte to one end, a QSocketNotifier on the other end wakes the
 * event loop, and drain() emits one received per byte. The destructor puts default handling back
 * before closing both ends.
 */
#include "platform/linux/system/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr std::array handledSignals {SIGTERM, SIGINT, SIGHUP};

// The self-pipe: the handler may only write a byte, the event loop reads it.
int pipeEnds[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // errno is restored because the write may change it under the code the signal interrupted.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        qWarning("Couldn't watch termination signals: %s", strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : handledSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : handledSignals)
        ::sigaction(signalNumber, &action, nullptr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::drain()
{
    char bytes[16];
    ssize_t n = 0;
    // The loop stops when the non-blocking end is empty, so signals that arrived together each get
    // their own emission.
    while ((n = ::read(pipeEnds[1], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT received(static_cast<unsigned char>(bytes[i]));
    }
}

} // namespace quill
