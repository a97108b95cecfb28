#include "platform/linux/context/ContextHelperProcess.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTimer>

#include <utility>

namespace quill {

namespace {
const QString helperName = QStringLiteral("quillbend-context-helper");
}

QString ContextHelperProcess::defaultProgram()
{
    const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + helperName;
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QStringLiteral(QUILL_CONTEXT_HELPER_INSTALLED);
}

ContextHelperProcess::ContextHelperProcess(QString program, QObject *parent)
    : QObject(parent)
    , m_program(std::move(program))
{
}

ContextHelperProcess::~ContextHelperProcess()
{
    if (m_process) {
        // Its stdin closing ends it; a helper stuck in a call is not waited for long.
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(500))
            m_process->kill();
        m_process->waitForFinished(500);
    }
}

void ContextHelperProcess::start()
{
    if (isRunning())
        return;
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
    }
    m_buffer.clear();
    m_scanned = 0;
    m_process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Tesseract's own thread counts override omp_set_num_threads; the engines are threads already.
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &ContextHelperProcess::readReplies);
    connect(m_process, &QProcess::finished, this, &ContextHelperProcess::failPending);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart || error == QProcess::Crashed)
            failPending();
    });
    m_process->start(m_program, {});
}

bool ContextHelperProcess::isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }

qint64 ContextHelperProcess::processId() const { return m_process ? m_process->processId() : 0; }

QCoro::Task<std::optional<QJsonObject>>
ContextHelperProcess::request(QJsonObject request, std::chrono::milliseconds deadline, QByteArray payload)
{
    start();
    const qint64 id = m_nextId++;
    request.insert(QStringLiteral("id"), id);
    // Each request waits on a timer of its own, woken at most once: a wake-up per reply or
    // per sign of the helper's end (a crash brings two) would reach the request after it ended.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(deadline);
    m_waiting.insert(id, {std::nullopt, &wake});
    m_process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!payload.isEmpty())
        m_process->write(payload);

    QPointer<ContextHelperProcess> self(this);
    co_await wake;
    if (!self)
        co_return std::nullopt;
    // Gone from the waiting list, a late reply is dropped.
    co_return m_waiting.take(id).reply;
}

void ContextHelperProcess::readReplies()
{
    m_buffer += m_process->readAllStandardOutput();
    for (;;) {
        // Only what came since the last look is searched: a long line costs its length once.
        const qsizetype end = m_buffer.indexOf('\n', m_scanned);
        if (end < 0) {
            m_scanned = m_buffer.size();
            if (m_buffer.size() > maxReplyLine)
                restart();
            return;
        }
        if (end > maxReplyLine) {
            restart();
            return;
        }
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        m_scanned = 0;
        takeReply(line);
    }
}

void ContextHelperProcess::takeReply(const QByteArray &line)
{
    const QJsonObject reply = QJsonDocument::fromJson(line).object();
    if (reply.value(QStringLiteral("event")).toString() == QLatin1String("focus")) {
        const qint64 pid = reply.value(QStringLiteral("pid")).toInteger();
        if (pid > 0)
            m_focus = FocusedProcess {pid, reply.value(QStringLiteral("application")).toString()};
        else
            m_focus.reset();
        Q_EMIT focusChanged();
        return;
    }
    const qint64 id = reply.value(QStringLiteral("id")).toInteger();
    const auto waiting = m_waiting.find(id);
    if (id == 0 || waiting == m_waiting.end() || waiting->reply)
        return;
    QJsonObject body = reply;
    body.remove(QStringLiteral("id"));
    waiting->reply = body;
    waiting->wake->start(0);
}

void ContextHelperProcess::restart()
{
    // Whichever request the line was for can't be told: every waiting one fails, and a new
    // helper takes the next.
    QProcess *process = std::exchange(m_process, nullptr);
    process->disconnect(this);
    process->kill();
    process->deleteLater();
    m_buffer.clear();
    m_scanned = 0;
    failPending();
    start();
}

void ContextHelperProcess::failPending()
{
    // Every waiting request gives up; the next one starts a new helper.
    for (const Waiting &waiting : std::as_const(m_waiting))
        waiting.wake->start(0);
}

} // namespace quill
