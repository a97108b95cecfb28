// The diagnostic report: a plain-text snapshot of the running application (identity, system,
// memory, the state of its main services, every thread), and its rendering as text.
#pragma once

#include "platform/EnumTraits.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

enum class DiagnosticThreadState { running, stopped, waiting, uninterruptible, halted, unknown };

// The raw values are the texts the report shows.
template<>
struct EnumTraits<DiagnosticThreadState>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<DiagnosticThreadState, std::string_view>, 6> values{{
        {DiagnosticThreadState::running, "Running"},
        {DiagnosticThreadState::stopped, "Stopped"},
        {DiagnosticThreadState::waiting, "Waiting"},
        {DiagnosticThreadState::uninterruptible, "Uninterruptible"},
        {DiagnosticThreadState::halted, "Halted"},
        {DiagnosticThreadState::unknown, "Unknown"},
    }};
};

struct ThreadInfo
{
    quint32 threadId = 0;
    std::optional<QString> name;
    bool isMainThread = false;
    DiagnosticThreadState state = DiagnosticThreadState::unknown;
    QStringList stackTrace;
    std::optional<double> cpuUsage; // percent of one processor
    std::optional<double> userTime; // seconds
    std::optional<double> systemTime; // seconds
    qint32 runState = 0;
    qint32 flags = 0;

    bool operator==(const ThreadInfo &) const = default;
};

struct DiagnosticReport
{
    struct AppInfo
    {
        QString bundleId;
        QString version;
        QString build;
        qint32 processId = 0;
        double uptime = 0; // seconds
        QDateTime launchTime;

        bool operator==(const AppInfo &) const = default;
    };

    struct SystemInfo
    {
        QString macOSVersion;
        QString macOSBuild;
        QString hardwareModel;
        qint64 cpuCores = 0;
        qint64 cpuCoresPhysical = 0;
        quint64 totalMemory = 0; // bytes
        // The vector unit the on-device engine's products run on and how it was chosen (by
        // QUILL_WHISPER_KERNELS, or a value of it refused and why); none: not rendered.
        QString speechKernels;

        bool operator==(const SystemInfo &) const = default;
    };

    struct MemoryInfo
    {
        quint64 residentSize = 0;
        quint64 virtualSize = 0;
        quint64 residentSizePeak = 0;

        bool operator==(const MemoryInfo &) const = default;
    };

    // The state of the application's main services (not the shell's shared AppState).
    struct AppState
    {
        bool isAuthenticated = false;
        bool hotkeyManagerRunning = false;
        bool hasDictationHUD = false;
        QString transcriptionServiceType;

        bool operator==(const AppState &) const = default;
    };

    QDateTime timestamp;
    AppInfo appInfo;
    SystemInfo systemInfo;
    MemoryInfo memoryInfo;
    AppState appState;
    QList<ThreadInfo> threads;

    // The report as text, lines joined by "\n" without one after the last. Pure: the same
    // report always gives the same text, whatever the locale.
    QString render() const;

    static QString formatUptime(double seconds);
    static QString formatBytes(quint64 bytes);
};

} // namespace quill
