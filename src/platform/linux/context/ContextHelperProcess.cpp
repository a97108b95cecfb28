#include "platform/linux/context/ContextHelperProcess.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTimer>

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
    m_waiting.insert(id, std::nullopt);
    m_process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!payload.isEmpty())
        m_process->write(payload);

    QPointer<ContextHelperProcess> self(this);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this, id] { Q_EMIT replied(id); });
    timer.start(deadline);
    for (;;) {
        const qint64 answered = co_await qCoro(this, &ContextHelperProcess::replied);
        if (!self)
            co_return std::nullopt;
        if (answered == id || answered == 0)
            break;
    }
    // Gone from the waiting list, a late reply is dropped.
    co_return m_waiting.take(id);
}

void ContextHelperProcess::readReplies()
{
    m_buffer += m_process->readAllStandardOutput();
    qsizetype end = 0;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QJsonObject reply = QJsonDocument::fromJson(m_buffer.left(end)).object();
        m_buffer.remove(0, end + 1);
        const qint64 id = reply.value(QStringLiteral("id")).toInteger();
        if (id == 0 || !m_waiting.contains(id))
            continue;
        QJsonObject body = reply;
        body.remove(QStringLiteral("id"));
        m_waiting[id] = body;
        Q_EMIT replied(id);
    }
}

void ContextHelperProcess::failPending()
{
    // Every waiting request gives up; the next one starts a new helper.
    if (!m_waiting.isEmpty())
        Q_EMIT replied(0);
}

} // namespace quill
