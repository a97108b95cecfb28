/*
 * Exports a diagnostic report to a file the user picks. exportDiagnosticReport captures the
 * calling thread's stack and id, then opens a save dialog; on acceptance writeReport gathers
 * process, system, memory and thread details on a worker thread, reads application state back on
 * the calling thread, and renders and writes the file on another worker. A QPointer to the
 * exporter is checked after each await, so a destroyed exporter ends the export quietly. The
 * outcome is shown as an alert; success offers a folder link through the UrlOpener and a button
 * asking the desktop file manager, over D-Bus, to show the file, falling back to opening the
 * folder.
 */
#include "app/diagnostics/DiagnosticExporter.h"

#include "app/ActivationPolicy.h"
#include "app/FileDialogFolders.h"
#include "desktop/HotkeyManager.h"
#include "dictation/TaskHelpers.h"
#include "dictation/UrlOpener.h"
#include "platform/Clock.h"
#include "platform/ProcessInspector.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/AtomicFile.h"
#include "settings/Logger.h"
#include "speech/AudioRecorder.h"
#include "whisper/Kernels.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace quill {

namespace {

// Window title of both the success and the failure alert.
const QString applicationTitle = QStringLiteral("Quillbend Parlex");

// The unknown state, and any value outside the listed ones, reach the final return.
DiagnosticThreadState diagnosticState(ProcessInspector::ThreadState state)
{
    using From = ProcessInspector::ThreadState;
    switch (state) {
    case From::running:
        return DiagnosticThreadState::running;
    case From::stopped:
        return DiagnosticThreadState::stopped;
    case From::waiting:
        return DiagnosticThreadState::waiting;
    case From::uninterruptible:
        return DiagnosticThreadState::uninterruptible;
    case From::halted:
        return DiagnosticThreadState::halted;
    case From::unknown:
        break;
    }
    return DiagnosticThreadState::unknown;
}

// Where a first report goes: Documents, when the user has that folder.
QString documentsFolder() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

// Carries the write's result from the worker thread back to the coroutine.
struct WriteOutcome
{
    bool written = false;
    QString error; // with the paths involved: for the alert
    QString reason; // the system's reason alone: for the log
};

} // namespace

// Runs off the main thread. Every missing text field becomes "unknown", and no part failing stops
// the report: a missing start time gives launch time now with uptime 0, missing memory use leaves
// the memory section at its defaults, and a failed thread listing is logged and yields no threads.
DiagnosticReport gatherDiagnosticReport(const ProcessInspector &inspector, const QDateTime &now,
                                        const QList<quintptr> &callStack, quint32 threadId)
{
    const QString unknown = QStringLiteral("unknown");
    DiagnosticReport report;
    report.timestamp = now;

    const ProcessInspector::Identity identity = inspector.identity();
    report.appInfo.bundleId = identity.identifier.value_or(unknown);
    report.appInfo.version = identity.version.value_or(unknown);
    report.appInfo.build = identity.build.value_or(unknown);
    report.appInfo.processId = identity.processId;
    if (const std::optional<ProcessInspector::StartTime> start = inspector.startTime(now)) {
        report.appInfo.launchTime = start->launchTime;
        report.appInfo.uptime = start->uptime;
    } else {
        report.appInfo.launchTime = now;
        report.appInfo.uptime = 0;
    }

    const ProcessInspector::Machine machine = inspector.machine();
    report.systemInfo.macOSVersion = machine.osVersion.value_or(unknown);
    report.systemInfo.macOSBuild = machine.osBuild.value_or(unknown);
    report.systemInfo.hardwareModel = machine.hardwareModel.value_or(unknown);
    report.systemInfo.cpuCores = machine.logicalCores;
    // Without a physical count the logical one stands in: 8 logical cores and no physical figure
    // report 8 for both.
    report.systemInfo.cpuCoresPhysical = machine.physicalCores.value_or(machine.logicalCores);
    report.systemInfo.totalMemory = machine.totalMemory;
    report.systemInfo.speechKernels = QString::fromStdString(whisper::kernelPathDescription());

    if (const std::optional<ProcessInspector::MemoryUse> memory = inspector.memoryUse())
        report.memoryInfo = {memory->residentSize, memory->virtualSize, memory->residentSizePeak};

    const ProcessInspector::ThreadList list = inspector.threads();
    // Logged once; the loop below then runs over an empty list.
    if (!list.threads)
        Logger::general().error(QStringLiteral("Failed to enumerate threads: %1").arg(list.error));
    for (const ProcessInspector::Thread &thread : list.threads.value_or(QList<ProcessInspector::Thread>())) {
        ThreadInfo info;
        info.threadId = thread.threadId;
        // An empty name counts as none.
        if (thread.name && !thread.name->isEmpty())
            info.name = thread.name;
        info.isMainThread = thread.threadId == threadId;
        // Only the thread matching threadId has its stack symbolized, using the frames captured
        // before the gathering began.
        if (info.isMainThread)
            info.stackTrace = inspector.symbolizedStack(callStack);
        if (thread.times) {
            info.state = diagnosticState(thread.times->state);
            info.cpuUsage = thread.times->cpuUsage;
            info.userTime = thread.times->userTime;
            info.systemTime = thread.times->systemTime;
            info.runState = thread.times->runState;
            info.flags = thread.times->flags;
        }
        report.threads.append(std::move(info));
    }
    return report;
}

// The inspector is used through a raw pointer on the worker thread, so it must stay valid until
// the gathering has finished.
QCoro::Task<DiagnosticReport> generateDiagnosticReport(const ProcessInspector *inspector, QDateTime now,
                                                       QList<quintptr> callStack, quint32 threadId,
                                                       std::function<DiagnosticReport::AppState()> readAppState)
{
    // Everything is captured by value, so the worker owns its copies of the time, frames and
    // thread id.
    QFuture<DiagnosticReport> gathering = QtConcurrent::run(
        [inspector, now, callStack, threadId] { return gatherDiagnosticReport(*inspector, now, callStack, threadId); });
    DiagnosticReport report = co_await gathering;
    // Back on the calling thread, which owns the services these values belong to.
    report.appState = readAppState();
    co_return report;
}

DiagnosticExporter::DiagnosticExporter(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

DiagnosticExporter::~DiagnosticExporter() = default;

// Formatted in UTC with the C locale, so the digits never depend on the user's locale; the colons
// of the time are then turned into hyphens, so "12:30:05" appears as "12-30-05".
QString DiagnosticExporter::proposedFileName(const QDateTime &now)
{
    const QString time = QLocale::c().toString(now.toUTC(), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    return QStringLiteral("Quillbend_Diagnostic_") + QString(time).replace(QLatin1Char(':'), QLatin1Char('-'))
        + QStringLiteral(".txt");
}

// Read on the calling thread; each service pointer used here must be set.
DiagnosticReport::AppState DiagnosticExporter::readAppState() const
{
    DiagnosticReport::AppState state;
    state.isAuthenticated = m_services.auth->isAuthenticated();
    state.hotkeyManagerRunning = m_services.hotkeys->isRunning();
    // The report's "Dictation HUD" line says whether a recording runs.
    state.hasDictationHUD = m_services.recorder->isRecording();
    state.transcriptionServiceType = displayName(m_services.config->sttConfig().selectedService);
    return state;
}

void DiagnosticExporter::exportDiagnosticReport()
{
    Logger::general().info(QStringLiteral("Starting diagnostic report export..."));
    // Taken here, on the thread of the menu choice, so it is the one marked as main; the names
    // of its frames are looked up off this thread.
    const QList<quintptr> callStack = m_services.inspector->captureStack();
    const quint32 threadId = m_services.inspector->currentThreadId();

    // No parent and deleted on close, so the dialog lives on its own until the user answers.
    auto *dialog = new QFileDialog(nullptr, QStringLiteral("Save Diagnostic Report"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Plain text (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    FileDialogFolders::follow(*dialog, QStringLiteral("diagnostic-report"), documentsFolder());
    dialog->selectFile(proposedFileName(m_services.clock->now()));
    // The captured stack and thread id are copies, so they stay available until the user answers,
    // however long that takes.
    connect(dialog, &QDialog::finished, this, [this, dialog, callStack, threadId](int result) {
        const QStringList files = dialog->selectedFiles();
        // A rejected dialog, no selection or an empty path all count as a cancel.
        if (result != QDialog::Accepted || files.isEmpty() || files.constFirst().isEmpty()) {
            Logger::general().info(QStringLiteral("Diagnostic export cancelled by user"));
            return;
        }
        // The write runs as its own coroutine so this handler returns at once; the label names it
        // for detachTask.
        detachTask(writeReport(files.constFirst(), callStack, threadId), "Diagnostic report export");
    });
    dialog->open();
    // Raised and activated so the dialog comes in front of other windows.
    dialog->raise();
    dialog->activateWindow();
}

QCoro::Task<> DiagnosticExporter::writeReport(QString path, QList<quintptr> callStack, quint32 threadId)
{
    // Both the app-state reader and the checks below go through this guard; with the exporter gone
    // the reader yields a default state.
    QPointer<DiagnosticExporter> self(this);
    const auto readAppState = [self] { return self ? self->readAppState() : DiagnosticReport::AppState(); };
    DiagnosticReport report = co_await generateDiagnosticReport(m_services.inspector, m_services.clock->now(),
                                                                std::move(callStack), threadId, readAppState);
    // Stops before writing when the exporter was destroyed during the gathering.
    if (!self)
        co_return;

    // The report moves into the worker, which renders it and writes it atomically.
    QFuture<WriteOutcome> writing = QtConcurrent::run([report = std::move(report), path] {
        WriteOutcome outcome;
        outcome.written = AtomicFile::write(path, report.render().toUtf8(), &outcome.error, &outcome.reason);
        return outcome;
    });
    const WriteOutcome outcome = co_await writing;
    // Checked again, since the exporter may have been destroyed during the write.
    if (!self)
        co_return;

    // The journal is kept in clear: it gets the file's name, never its folder.
    if (!outcome.written) {
        // The bare reason goes to the log, the message with paths to the alert.
        Logger::general().error(QStringLiteral("Failed to save diagnostic report: %1").arg(outcome.reason));
        showExportFailure(QStringLiteral("Failed to save report: ") + outcome.error);
        co_return;
    }
    Logger::general().info(QStringLiteral("Diagnostic report saved to: %1").arg(QFileInfo(path).fileName()));
    showExportSuccess(path);
}

// Home becomes "~": with home "/h", the folder "/h/Reports" shows as "~/Reports", "/h" itself as
// "~", and anything else as the native path. The '/' added to home keeps "/h2" from matching. All
// three parts are HTML-escaped because the text is rich text; the link target is the fully encoded
// folder URL.
QString DiagnosticExporter::savedToText(const QString &path)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    // Where a user would look for it: the home folder as "~".
    const QString home = QDir::homePath();
    QString shown = QDir::toNativeSeparators(folder);
    if (folder == home)
        shown = QStringLiteral("~");
    else if (folder.startsWith(home + QLatin1Char('/')))
        shown = QStringLiteral("~") + QDir::toNativeSeparators(folder.mid(home.size()));
    return QStringLiteral(
               "The diagnostic report has been saved to:<br><br><b>%1</b><br>in the folder <a href=\"%2\">%3</a>")
        .arg(file.fileName().toHtmlEscaped(), QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded).toHtmlEscaped(),
             shown.toHtmlEscaped());
}

void DiagnosticExporter::showExportSuccess(const QString &path)
{
    // Deleted on close and opened without blocking, like the failure alert.
    auto *alert
        = new QMessageBox(QMessageBox::Information, applicationTitle, QStringLiteral("Diagnostic Report Exported"));
    alert->setInformativeText(savedToText(path));
    // The folder's link opens it through our opener, not behind its back through Qt's.
    if (auto *where = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        where->setOpenExternalLinks(false);
        where->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // Found through the label's internal object name; if no such label exists, no link handler
        // is connected.
        UrlOpener *opener = m_services.urlOpener;
        const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
        connect(where, &QLabel::linkActivated, this, [opener, folder] { opener->open(folder); });
    }
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The reveal button is the default; the click handler compares against it, so OK just closes
    // the alert.
    QPushButton *reveal = alert->addButton(QStringLiteral("Show in File Manager"), QMessageBox::YesRole);
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setDefaultButton(reveal);
    connect(alert, &QMessageBox::buttonClicked, this, [this, reveal, path](QAbstractButton *button) {
        if (button == reveal)
            revealInFileManager(path);
    });
    alert->open();
    // Brought forward through the activation policy, since the alert has no parent window.
    m_services.activation->activate(alert);
}

void DiagnosticExporter::showExportFailure(const QString &message)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, applicationTitle, QStringLiteral("Export Failed"));
    alert->setInformativeText(message);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->open();
    m_services.activation->activate(alert);
}

void DiagnosticExporter::revealInFileManager(const QString &path)
{
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    UrlOpener *opener = m_services.urlOpener;
    // An injected bus takes precedence over the session bus; without a connection the folder opens
    // directly.
    const QDBusConnection bus = m_services.bus ? *m_services.bus : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        opener->open(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, passed here as an empty string.
    call << QStringList {QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Timeout in milliseconds from the services; the watcher is parented to the exporter.
    auto *watcher
        = new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(m_services.revealTimeout.count())), this);
    // No file manager on the bus, or none that answers in time: the folder at least.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [opener, folder](QDBusPendingCallWatcher *finished) {
        if (finished->isError())
            opener->open(folder);
        // The watcher is deleted later whether the call succeeded or failed.
        finished->deleteLater();
    });
}

} // namespace quill
