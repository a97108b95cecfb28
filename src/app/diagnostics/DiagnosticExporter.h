// The export of the diagnostic report: asks where to save, takes a snapshot of the process and
// the machine off the main thread, writes the report and tells the user, who can reveal the
// file in the file manager.
#pragma once

#include "app/diagnostics/DiagnosticReport.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

namespace quill {

class ActivationPolicy;
class AppConfigStore;
class AudioRecorder;
class AuthenticationManager;
class Clock;
class HotkeyManager;
class ProcessInspector;
class UrlOpener;

class DiagnosticExporter : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        ProcessInspector *inspector = nullptr;
        AuthenticationManager *auth = nullptr;
        HotkeyManager *hotkeys = nullptr;
        AudioRecorder *recorder = nullptr;
        AppConfigStore *config = nullptr;
        ActivationPolicy *activation = nullptr;
        // Opens the report's folder when no file manager answers on the bus.
        UrlOpener *urlOpener = nullptr;
        const Clock *clock = nullptr;
        // Where org.freedesktop.FileManager1 is asked to show the file; unset: the session bus,
        // reached only when the user asks.
        std::optional<QDBusConnection> bus;
        std::chrono::milliseconds revealTimeout = std::chrono::seconds(5);
    };

    explicit DiagnosticExporter(Services services, QObject *parent = nullptr);
    ~DiagnosticExporter() override;

    // The menu's action, on the main thread: captures this thread's stack and id, then opens the
    // save dialog and returns. Each call is an export of its own.
    void exportDiagnosticReport();

    // Gathers, renders and writes the report to path off the main thread, then shows one alert.
    // callStack: the captured return addresses of the thread threadId.
    QCoro::Task<> writeReport(QString path, QList<quintptr> callStack, quint32 threadId);

    void showExportSuccess(const QString &path);
    void showExportFailure(const QString &message);

    // The four values that belong to main-thread objects.
    DiagnosticReport::AppState readAppState() const;

    // The success alert's text: the file's name and its folder, a link that opens the folder.
    static QString savedToText(const QString &path);

    // "Quillbend_Diagnostic_<UTC time, ':' as '-'>.txt".
    static QString proposedFileName(const QDateTime &now);

private:
    void revealInFileManager(const QString &path);

    Services m_services;
};

// The snapshot of the process and machine, everything but the application state: what runs off
// the main thread. threadId names the thread whose captured stack callStack is; it is symbolized
// here.
DiagnosticReport gatherDiagnosticReport(const ProcessInspector &inspector, const QDateTime &now,
                                        const QList<quintptr> &callStack, quint32 threadId);

// The whole snapshot: the gathering on a worker, readAppState on the calling (main) thread.
QCoro::Task<DiagnosticReport> generateDiagnosticReport(const ProcessInspector *inspector, QDateTime now,
                                                       QList<quintptr> callStack, quint32 threadId,
                                                       std::function<DiagnosticReport::AppState()> readAppState);

} // namespace quill
