// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl-C) delivered as a Qt signal on the main
// thread, so the application ends through its event loop and aboutToQuit still runs.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace quill {

class TerminationSignals final : public QObject
{
    Q_OBJECT

public:
    // One instance per process: it owns the handlers while it lives.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quill
