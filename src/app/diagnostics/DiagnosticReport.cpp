/*
 * Renders a DiagnosticReport as plain text and formats its uptime and byte counts. render builds a
 * list of lines section by section (app, system, memory, app state, a thread summary, then each
 * thread's details), puts each heading between 70-character single rules and frames the whole
 * report with double rules, then joins the lines with newlines. Every fractional number goes
 * through fixed, which uses std::to_chars rather than Qt or printf, and dates are written in UTC
 * with the C locale, so the text depends only on the report's data.
 */
#include "app/diagnostics/DiagnosticReport.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quill {

namespace {

// Both rules are 70 characters wide: the double rule opens and closes the report, and the single
// rule sits above and below each section title.
const QString doubleRule = QString(70, QLatin1Char('='));
const QString singleRule = QString(70, QLatin1Char('-'));

// printf's "%.Nf" as the C locale gives it: Qt's own formatting rounds halves away from zero
// and printf follows the locale's decimal separator.
QString fixed(double value, int precision)
{
    // 64 characters hold any value the report prints. A value whose fixed form is longer fails
    // here; for example, 1e70 at two decimals needs more than 70 characters.
    std::array<char, 64> buffer {};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, precision);
    // Any failure of to_chars, such as a buffer that is too small, gives this text instead of a
    // partial number.
    if (error != std::errc())
        return QStringLiteral("nan");
    // to_chars writes no terminating zero, so the length comes from the returned end pointer.
    return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(end - buffer.data()));
}

QString formatDate(const QDateTime &date)
{
    // The time is converted to UTC and the "Z" is appended, so the same instant prints the same
    // way in every time zone and locale.
    return QLocale::c().toString(date.toUTC(), QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char('Z');
}

// Pads with spaces up to width so the values after the labels line up. A longer label is kept
// whole: label("OS:", 14) is "OS:" followed by 11 spaces.
QString label(const char *text, int width) { return QString::fromLatin1(text).leftJustified(width); }

// A heading takes three lines: a rule, the title and a rule.
void appendHeading(QStringList &lines, const char *title)
{
    lines << singleRule << QString::fromLatin1(title) << singleRule;
}

} // namespace

QString DiagnosticReport::formatUptime(double seconds)
{
    // NaN and infinities count as 0, and a fraction is cut toward zero, so 59.9 prints "59s".
    const qint64 s = std::isfinite(seconds) ? static_cast<qint64>(std::trunc(seconds)) : 0;
    if (s < 60)
        return QString::number(s) + QLatin1Char('s');
    if (s < 3600)
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    // For example, 3725 gives 3725 / 3600 = 1 hour, 3725 % 3600 / 60 = 2 minutes and 3725 % 60 = 5
    // seconds: "1h 2m 5s".
    return QStringLiteral("%1h %2m %3s").arg(s / 3600).arg(s % 3600 / 60).arg(s % 60);
}

QString DiagnosticReport::formatBytes(quint64 bytes)
{
    const double b = static_cast<double>(bytes);
    // Each unit is chosen when the scaled value reaches 1, testing the largest unit first. Units
    // are powers of 1024, so 1536 gives "1.50 KB" and 1073741824 gives "1.00 GB".
    if (b / 1024 / 1024 / 1024 >= 1)
        return fixed(b / 1024 / 1024 / 1024, 2) + QStringLiteral(" GB");
    if (b / 1024 / 1024 >= 1)
        return fixed(b / 1024 / 1024, 2) + QStringLiteral(" MB");
    if (b / 1024 >= 1)
        return fixed(b / 1024, 2) + QStringLiteral(" KB");
    // Below 1024 the exact count is printed without decimals, for example "1023 bytes".
    return QString::number(bytes) + QStringLiteral(" bytes");
}

QString DiagnosticReport::render() const
{
    QStringList lines;
    lines << doubleRule << QStringLiteral("QUILLBEND DIAGNOSTIC REPORT") << doubleRule << QString();
    lines << QStringLiteral("Generated: ") + formatDate(timestamp) << QString();

    appendHeading(lines, "APP INFORMATION");
    lines << label("Bundle ID:", 14) + appInfo.bundleId;
    // The version and the build share one line, as "version (build)".
    lines << label("Version:", 14) + appInfo.version + QStringLiteral(" (") + appInfo.build + QLatin1Char(')');
    lines << label("Process ID:", 14) + QString::number(appInfo.processId);
    lines << label("Uptime:", 14) + formatUptime(appInfo.uptime);
    lines << label("Launch Time:", 14) + formatDate(appInfo.launchTime);
    lines << QString();

    appendHeading(lines, "SYSTEM INFORMATION");
    lines << label("OS:", 14) + systemInfo.macOSVersion + QStringLiteral(" (") + systemInfo.macOSBuild
                 + QLatin1Char(')');
    lines << label("Hardware:", 14) + systemInfo.hardwareModel;
    lines << label("CPU Cores:", 14) + QString::number(systemInfo.cpuCores) + QStringLiteral(" (physical: ")
                 + QString::number(systemInfo.cpuCoresPhysical) + QLatin1Char(')');
    lines << label("Total Memory:", 14) + formatBytes(systemInfo.totalMemory);
    // The on-device line is left out entirely when the text is empty.
    if (!systemInfo.speechKernels.isEmpty())
        lines << label("On-device:", 14) + systemInfo.speechKernels;
    lines << QString();

    appendHeading(lines, "MEMORY USAGE");
    // Each section pads its labels to its own width (14, 15 or 19) so that its values form one
    // column.
    lines << label("Resident:", 15) + formatBytes(memoryInfo.residentSize);
    lines << label("Virtual:", 15) + formatBytes(memoryInfo.virtualSize);
    lines << label("Resident Peak:", 15) + formatBytes(memoryInfo.residentSizePeak);
    lines << QString();

    appendHeading(lines, "APP STATE");
    lines << label("Authenticated:", 19) + (appState.isAuthenticated ? QStringLiteral("Yes") : QStringLiteral("No"));
    lines << label("Hotkey Manager:", 19)
                 + (appState.hotkeyManagerRunning ? QStringLiteral("Running") : QStringLiteral("Stopped"));
    lines << label("Dictation HUD:", 19)
                 + (appState.hasDictationHUD ? QStringLiteral("Active") : QStringLiteral("Inactive"));
    lines << label("Transcription:", 19) + appState.transcriptionServiceType;
    lines << QString();

    appendHeading(lines, "THREAD SUMMARY");
    lines << QStringLiteral("Total Threads: ") + QString::number(threads.size());
    // The summary's order, which is not the declaration order.
    for (DiagnosticThreadState state :
         {DiagnosticThreadState::running, DiagnosticThreadState::waiting, DiagnosticThreadState::stopped,
          DiagnosticThreadState::uninterruptible, DiagnosticThreadState::halted, DiagnosticThreadState::unknown}) {
        // Counts the threads in each state. A state with no threads gets no line.
        const auto count = std::count_if(threads.cbegin(), threads.cend(),
                                         [state](const ThreadInfo &thread) { return thread.state == state; });
        if (count > 0)
            lines << QStringLiteral("  ") + toRaw(state) + QStringLiteral(": ") + QString::number(count);
    }
    // A thread with no known CPU usage adds 0. Usage is a percentage of one processor, so the
    // total can go over 100.
    double totalCpu = 0;
    for (const ThreadInfo &thread : threads)
        totalCpu += thread.cpuUsage.value_or(0);
    lines << QStringLiteral("Total CPU Usage: ") + fixed(totalCpu, 1) + QLatin1Char('%');
    lines << QString();

    appendHeading(lines, "THREAD DETAILS");
    constexpr qsizetype shownFrames = 20;
    for (qsizetype i = 0; i < threads.size(); ++i) {
        const ThreadInfo &thread = threads.at(i);
        lines << QString();
        // Threads are numbered from 1 in list order, for example "Thread 1/3 [MAIN]".
        lines << QStringLiteral("Thread %1/%2").arg(i + 1).arg(threads.size())
                     + (thread.isMainThread ? QStringLiteral(" [MAIN]") : QString());
        // The id is printed in uppercase hexadecimal: 255 gives "0xFF".
        lines << QStringLiteral("  ID:        0x") + QString::number(thread.threadId, 16).toUpper();
        lines << QStringLiteral("  Name:      ") + thread.name.value_or(QStringLiteral("unnamed"));
        lines << QStringLiteral("  State:     ") + toRaw(thread.state) + QStringLiteral(" (run_state=")
                     + QString::number(thread.runState) + QStringLiteral(", flags=") + QString::number(thread.flags)
                     + QLatin1Char(')');
        lines << QStringLiteral("  CPU:       ")
                     + (thread.cpuUsage ? fixed(*thread.cpuUsage, 1) + QLatin1Char('%') : QStringLiteral("N/A"));
        // The times are printed only when both are known, never just one of them.
        if (thread.userTime && thread.systemTime) {
            lines << QStringLiteral("  User Time: ") + fixed(*thread.userTime, 3) + QLatin1Char('s');
            lines << QStringLiteral("  Sys Time:  ") + fixed(*thread.systemTime, 3) + QLatin1Char('s');
        }
        if (!thread.stackTrace.isEmpty()) {
            lines << QStringLiteral("  Stack Trace:");
            const qsizetype shown = std::min(shownFrames, thread.stackTrace.size());
            for (qsizetype frame = 0; frame < shown; ++frame)
                lines << QStringLiteral("    %1: ").arg(frame) + thread.stackTrace.at(frame);
            // Only the first 20 frames are listed. A trace of 25 frames shows frames 0 to 19, then
            // "... (5 more frames)".
            if (thread.stackTrace.size() > shownFrames)
                lines << QStringLiteral("    ... (%1 more frames)").arg(thread.stackTrace.size() - shownFrames);
        }
    }
    lines << QString();
    lines << doubleRule << QStringLiteral("END OF REPORT") << doubleRule;
    return lines.join(QLatin1Char('\n'));
}

} // namespace quill
