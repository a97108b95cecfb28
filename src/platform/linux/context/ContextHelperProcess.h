// The application's side of quillbend-context-helper: started with the application, started
// again on the next request when it died, ended by closing its stdin. Requests carry ids; a
// reply that comes after its request gave up is dropped, and a helper that sends a line longer
// than any reply is replaced at once. Main thread only.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

class QTimer;

#include <chrono>
#include <optional>

namespace quill {

class ContextHelperProcess : public QObject
{
    Q_OBJECT

public:
    // No reply comes near this: the helper cuts the texts it reads, and a screen's recognized
    // text is far smaller.
    static constexpr qsizetype maxReplyLine = 4 * 1024 * 1024;

    // The helper beside the application's executable, else the installed one.
    static QString defaultProgram();

    explicit ContextHelperProcess(QString program = defaultProgram(), QObject *parent = nullptr);
    ~ContextHelperProcess() override;

    void start();
    bool isRunning() const;
    qint64 processId() const;

    // The process of the element that last took the focus on the accessibility bus, anywhere on
    // the desktop, and the name its application gives itself there; absent until one did, once
    // its window is no longer the active one (a window off the bus may be in front), and without
    // the bus.
    struct FocusedProcess
    {
        qint64 pid = 0;
        QString application;
    };
    std::optional<FocusedProcess> focusedProcess() const { return m_focus; }

    // The reply without its id; absent when the helper died or did not answer in time. A payload
    // follows the request's line as it is.
    QCoro::Task<std::optional<QJsonObject>> request(QJsonObject request, std::chrono::milliseconds deadline,
                                                    QByteArray payload = {});

Q_SIGNALS:
    void focusChanged();

private:
    struct Waiting
    {
        std::optional<QJsonObject> reply;
        // The request's own timer: it fires once, at the deadline or sooner to wake it.
        QTimer *wake = nullptr;
    };

    void readReplies();
    void takeReply(const QByteArray &line);
    void failPending();
    void restart();

    QString m_program;
    QProcess *m_process = nullptr;
    QByteArray m_buffer;
    // How much of the buffer is known to hold no line's end.
    qsizetype m_scanned = 0;
    qint64 m_nextId = 1;
    // Requests still waiting, with their replies once they come.
    QHash<qint64, Waiting> m_waiting;
    std::optional<FocusedProcess> m_focus;
};

} // namespace quill
