// The report's text layout on small fixed reports: the whole text once, then the thread summary
// and details, the unit and minute edges of the two formatters and the rounding of halves.
#include "app/diagnostics/DiagnosticReport.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace quill {
namespace {

// The 70-character rules frame the report and each section, and the expected texts compare them
// character for character, so a rule of any other length fails every test that builds text from
// these two.
const QString doubleRule(70, QLatin1Char('='));
const QString singleRule(70, QLatin1Char('-'));

// Builds a thread with only its id, state and optional CPU set; every other field keeps
// ThreadInfo's default, which the expected lines show as "unnamed", run_state=0, flags=0, and no
// time or stack lines.
ThreadInfo thread(quint32 id, DiagnosticThreadState state, std::optional<double> cpu = std::nullopt)
{
    ThreadInfo info;
    info.threadId = id;
    info.state = state;
    info.cpuUsage = cpu;
    return info;
}

// One fixed report that fills every section, so the whole-layout test can compare against a single
// literal text; the other tests start from it and replace only the thread list.
DiagnosticReport sampleReport()
{
    DiagnosticReport report;
    // 04:12:55 UTC, given in another time zone: the report shows UTC.
    report.timestamp = QDateTime(QDate(2026, 12, 11), QTime(6, 12, 55), Qt::OffsetFromUTC, 2 * 3600);
    // The uptime of 3725.9 seconds is expected as "1h 2m 5s": 3725 = 3600 + 2 × 60 + 5, and the .9
    // is dropped, not rounded up to 6s.
    report.appInfo = {QStringLiteral("com.quillbend.parlex"), QStringLiteral("0.1.0"), QStringLiteral("unknown"), 4242,
                      3725.9, QDateTime(QDate(2026, 12, 11), QTime(3, 10, 49), Qt::UTC)};
    report.systemInfo = {QStringLiteral("Debian GNU/Linux 12"), QStringLiteral("6.1.0-18-amd64"),
                         QStringLiteral("ThinkPad X1"), 8, 4, 17179869184ull,
                         QStringLiteral("AVX-512 (the engine's own kernels)")};
    // The three byte counts land in three different units: 157286400 = 150 × 1048576 shows as
    // "150.00 MB", 2147483648 = 2 × 1073741824 as "2.00 GB", and 1536 = 1.5 × 1024 as "1.50 KB".
    report.memoryInfo = {157286400ull, 2147483648ull, 1536ull};
    report.appState = {true, false, true, QStringLiteral("System Speech Recognition")};

    // A CPU of 0.25 lies exactly on a half at the first decimal; the expected "0.2%" keeps it to
    // the even digit, both on the thread line and in the total, where the idle thread adds
    // nothing.
    ThreadInfo main = thread(0x1092, DiagnosticThreadState::running, 0.25);
    main.name = QStringLiteral("quillbend");
    main.isMainThread = true;
    main.stackTrace = {QStringLiteral("quillbend(quill::MenuBarController::exportDiagnostics()+0x2a) [0x5581]"),
                       QStringLiteral("libQt6Core.so.6(+0x1d2c3) [0x7f01]")};
    // 2.0625 is exactly representable and sits on a half at the third decimal, so it is expected
    // as "2.062s"; the 0.0005 system time is expected as "0.001s".
    main.userTime = 2.0625;
    main.systemTime = 0.0005;
    // The run state is printed as its character code, so 'R' appears as run_state=82.
    main.runState = 'R';
    main.flags = 4194368;
    // This thread has no CPU value, so its details stop at "CPU: N/A" and the summary counts it
    // under Unknown.
    ThreadInfo idle = thread(0x10a0, DiagnosticThreadState::unknown);
    report.threads = {main, idle};
    return report;
}

TEST(DiagnosticReportTest, RendersTheWholeLayout)
{
    // The lines are joined with '\n' and get no trailing newline, so the text ends on the closing
    // double rule.
    const QString expected = QStringList {
        doubleRule,
        QStringLiteral("QUILLBEND DIAGNOSTIC REPORT"),
        doubleRule,
        QString(),
        QStringLiteral("Generated: 2026-12-11 04:12:55Z"),
        QString(),
        singleRule,
        QStringLiteral("APP INFORMATION"),
        singleRule,
        QStringLiteral("Bundle ID:    com.quillbend.parlex"),
        QStringLiteral("Version:      0.1.0 (unknown)"),
        QStringLiteral("Process ID:   4242"),
        QStringLiteral("Uptime:       1h 2m 5s"),
        QStringLiteral("Launch Time:  2026-12-11 03:10:49Z"),
        QString(),
        singleRule,
        QStringLiteral("SYSTEM INFORMATION"),
        singleRule,
        QStringLiteral("OS:           Debian GNU/Linux 12 (6.1.0-18-amd64)"),
        QStringLiteral("Hardware:     ThinkPad X1"),
        QStringLiteral("CPU Cores:    8 (physical: 4)"),
        QStringLiteral("Total Memory: 16.00 GB"),
        QStringLiteral("On-device:    AVX-512 (the engine's own kernels)"),
        QString(),
        singleRule,
        QStringLiteral("MEMORY USAGE"),
        singleRule,
        QStringLiteral("Resident:      150.00 MB"),
        QStringLiteral("Virtual:       2.00 GB"),
        QStringLiteral("Resident Peak: 1.50 KB"),
        QString(),
        singleRule,
        QStringLiteral("APP STATE"),
        singleRule,
        QStringLiteral("Authenticated:     Yes"),
        QStringLiteral("Hotkey Manager:    Stopped"),
        QStringLiteral("Dictation HUD:     Active"),
        QStringLiteral("Transcription:     System Speech Recognition"),
        QString(),
        singleRule,
        QStringLiteral("THREAD SUMMARY"),
        singleRule,
        QStringLiteral("Total Threads: 2"),
        QStringLiteral("  Running: 1"),
        QStringLiteral("  Unknown: 1"),
        QStringLiteral("Total CPU Usage: 0.2%"),
        QString(),
        singleRule,
        QStringLiteral("THREAD DETAILS"),
        singleRule,
        QString(),
        QStringLiteral("Thread 1/2 [MAIN]"),
        QStringLiteral("  ID:        0x1092"),
        QStringLiteral("  Name:      quillbend"),
        QStringLiteral("  State:     Running (run_state=82, flags=4194368)"),
        QStringLiteral("  CPU:       0.2%"),
        QStringLiteral("  User Time: 2.062s"),
        QStringLiteral("  Sys Time:  0.001s"),
        QStringLiteral("  Stack Trace:"),
        QStringLiteral("    0: quillbend(quill::MenuBarController::exportDiagnostics()+0x2a) [0x5581]"),
        QStringLiteral("    1: libQt6Core.so.6(+0x1d2c3) [0x7f01]"),
        QString(),
        QStringLiteral("Thread 2/2"),
        QStringLiteral("  ID:        0x10A0"),
        QStringLiteral("  Name:      unnamed"),
        QStringLiteral("  State:     Unknown (run_state=0, flags=0)"),
        QStringLiteral("  CPU:       N/A"),
        QString(),
        doubleRule,
        QStringLiteral("END OF REPORT"),
        doubleRule,
    }.join(QLatin1Char('\n'));

    const DiagnosticReport report = sampleReport();
    // The texts are compared as std::string so that a failure prints both in full.
    EXPECT_EQ(report.render().toStdString(), expected.toStdString());
    // The rendered text must not end with a newline; detailsOf below relies on this when it counts
    // the last four lines from the end.
    EXPECT_FALSE(report.render().endsWith(QLatin1Char('\n')));

    // Numbers stay as printf gives them in the C locale, whatever the user's locale.
    const QLocale previous;
    // German writes decimals with a comma, so any number formatted through the default locale
    // would show up as a difference against the same expected text.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString underGerman = report.render();
    QLocale::setDefault(previous);
    EXPECT_EQ(underGerman.toStdString(), expected.toStdString());
}

// The lines from "THREAD SUMMARY"'s title to the end of the summary section.
QStringList summaryOf(const DiagnosticReport &report)
{
    const QStringList lines = report.render().split(QLatin1Char('\n'));
    const qsizetype title = lines.indexOf(QStringLiteral("THREAD SUMMARY"));
    const qsizetype details = lines.indexOf(QStringLiteral("THREAD DETAILS"));
    return lines.mid(title + 2, details - 1 - (title + 2));
}

TEST(DiagnosticReportTest, SummaryCountsStatesInItsOwnOrder)
{
    using S = DiagnosticThreadState;
    struct Case
    {
        const char *name;
        QList<ThreadInfo> threads;
        QStringList summary;
    };
    // States are listed in one fixed order (Running, Waiting, Stopped, Uninterruptible, Halted,
    // Unknown) whatever the order of the threads, and states with no threads are left out. In the
    // shuffled case the total is 0.25 + 0.5 + 100 = 100.75, expected as "100.8%"; a missing CPU
    // counts as nothing, and with no threads the total is still printed as "0.0%".
    const Case cases[] = {
        {"no threads", {}, {"Total Threads: 0", "Total CPU Usage: 0.0%", ""}},
        {"shuffled states, no stopped one",
         {thread(1, S::unknown, 0.25), thread(2, S::halted), thread(3, S::waiting, 0.5), thread(4, S::running),
          thread(5, S::waiting), thread(6, S::uninterruptible, 100.0)},
         {"Total Threads: 6", "  Running: 1", "  Waiting: 2", "  Uninterruptible: 1", "  Halted: 1", "  Unknown: 1",
          "Total CPU Usage: 100.8%", ""}},
        {"every state",
         {thread(1, S::stopped), thread(2, S::running), thread(3, S::halted), thread(4, S::unknown),
          thread(5, S::uninterruptible), thread(6, S::waiting)},
         {"Total Threads: 6", "  Running: 1", "  Waiting: 1", "  Stopped: 1", "  Uninterruptible: 1", "  Halted: 1",
          "  Unknown: 1", "Total CPU Usage: 0.0%", ""}},
        // Halves: printf keeps an exact half to the even digit, Qt's own rounding would not.
        {"a total on a half", {thread(1, S::running, 0.125), thread(2, S::running, 0.125)},
         {"Total Threads: 2", "  Running: 2", "Total CPU Usage: 0.2%", ""}},
        {"a total over 100 on several processors", {thread(1, S::running, 99.95), thread(2, S::running, 99.96)},
         {"Total Threads: 2", "  Running: 2", "Total CPU Usage: 199.9%", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the full sample report so that only the thread list differs from
        // the layout checked above.
        DiagnosticReport report = sampleReport();
        report.threads = c.threads;
        // Joining with '|' keeps the empty trailing line visible, so an extra or missing blank
        // line shows up in the failure message.
        EXPECT_EQ(summaryOf(report).join(QLatin1Char('|')).toStdString(), c.summary.join(QLatin1Char('|')).toStdString());
    }
}

// Without threads, the details section is only its title and rules followed by one blank line
// before the closing block.
TEST(DiagnosticReportTest, NoThreadsLeaveTheDetailsEmpty)
{
    DiagnosticReport report = sampleReport();
    report.threads.clear();
    const QString text = report.render();
    const QString tail = QStringList {singleRule, QStringLiteral("THREAD DETAILS"), singleRule, QString(), doubleRule,
                                      QStringLiteral("END OF REPORT"), doubleRule}
                             .join(QLatin1Char('\n'));
    // On failure, only the last 400 characters are printed, which is enough to show the tail that
    // was compared.
    EXPECT_TRUE(text.endsWith(tail)) << text.right(400).toStdString();
}

// The block of one thread in the details, without its leading empty line.
QStringList detailsOf(const ThreadInfo &info)
{
    DiagnosticReport report = sampleReport();
    report.threads = {info};
    QStringList lines = report.render().split(QLatin1Char('\n'));
    // A main thread's header carries " [MAIN]", so the plain form is tried first; indexOf gives -1
    // when it is absent, and the bracketed form is used instead.
    const qsizetype start = lines.indexOf(QStringLiteral("Thread 1/1")) >= 0 ? lines.indexOf(QStringLiteral("Thread 1/1"))
                                                                              : lines.indexOf(QStringLiteral("Thread 1/1 [MAIN]"));
    // The last four lines (the blank line, the double rule, "END OF REPORT" and the double rule)
    // are cut off, leaving just this thread's block.
    return lines.mid(start, lines.size() - 4 - start);
}

// Builds frames named frame-0 to frame-(frames − 1), so the expected lines can name each frame by
// its index.
QStringList stackOf(int frames)
{
    QStringList stack;
    for (int i = 0; i < frames; ++i)
        stack << QStringLiteral("frame-%1").arg(i);
    return stack;
}

TEST(DiagnosticReportTest, ThreadDetails)
{
    using S = DiagnosticThreadState;
    // The id is expected in upper-case hex after a lower-case "0x", and the CPU of 0.75 is
    // expected as "0.8%".
    ThreadInfo named = thread(0xABCDEF, S::waiting, 0.75);
    named.name = QStringLiteral("QDBusConnection");
    named.userTime = 0.0625; // an exact half at the third decimal
    named.systemTime = 12.3456;
    named.runState = 'S';
    // The flag word is printed as a signed number, so a negative value appears as it is.
    named.flags = -2147483584; // the kernel's flag word with its top bit set
    // Only the user time is set; the expected lines show neither time, so a time line appears only
    // when both times are present.
    ThreadInfo onlyUserTime = thread(7, S::stopped, 0.05);
    onlyUserTime.userTime = 1.0;
    ThreadInfo longStack = thread(8, S::running);
    longStack.isMainThread = true;
    // With 25 frames, the details list the first 20 and then one line counting the remaining 5.
    longStack.stackTrace = stackOf(25);
    ThreadInfo twentyFrames = thread(9, S::halted);
    // Exactly 20 frames fit the limit, so all of them are listed with no remainder line.
    twentyFrames.stackTrace = stackOf(20);

    struct Case
    {
        const char *name;
        ThreadInfo info;
        QStringList lines;
    };
    const Case cases[] = {
        {"named, with CPU and times",
         named,
         {"Thread 1/1", "  ID:        0xABCDEF", "  Name:      QDBusConnection",
          "  State:     Waiting (run_state=83, flags=-2147483584)", "  CPU:       0.8%", "  User Time: 0.062s",
          "  Sys Time:  12.346s"}},
        {"unnamed, without CPU data",
         thread(0, S::unknown),
         {"Thread 1/1", "  ID:        0x0", "  Name:      unnamed", "  State:     Unknown (run_state=0, flags=0)",
          "  CPU:       N/A"}},
        {"one of the two times only", onlyUserTime,
         {"Thread 1/1", "  ID:        0x7", "  Name:      unnamed", "  State:     Stopped (run_state=0, flags=0)",
          "  CPU:       0.1%"}},
        {"25 frames: 20 shown",
         longStack,
         QStringList {"Thread 1/1 [MAIN]", "  ID:        0x8", "  Name:      unnamed",
                      "  State:     Running (run_state=0, flags=0)", "  CPU:       N/A", "  Stack Trace:"}
             + [] {
                   QStringList frames;
                   for (int i = 0; i < 20; ++i)
                       frames << QStringLiteral("    %1: frame-%1").arg(i);
                   return frames;
               }()
             + QStringList {"    ... (5 more frames)"}},
        {"20 frames: all shown, no remainder line",
         twentyFrames,
         QStringList {"Thread 1/1", "  ID:        0x9", "  Name:      unnamed",
                      "  State:     Halted (run_state=0, flags=0)", "  CPU:       N/A", "  Stack Trace:"}
             + [] {
                   QStringList frames;
                   for (int i = 0; i < 20; ++i)
                       frames << QStringLiteral("    %1: frame-%1").arg(i);
                   return frames;
               }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detailsOf(c.info).join(QLatin1Char('\n')).toStdString(), c.lines.join(QLatin1Char('\n')).toStdString());
    }
}

TEST(DiagnosticReportTest, FormatsUptimeAtItsEdges)
{
    // Seconds are truncated (59.9 becomes 59s, 3599.99 becomes 59m 59s). Minutes appear from 60
    // and hours from 3600, with zero parts kept, as in "1h 0m 0s". Hours are not folded into days:
    // 90061 = 25 × 3600 + 60 + 1.
    const std::pair<double, const char *> cases[] = {
        {0, "0s"},           {59.9, "59s"},         {60, "1m 0s"},          {303, "5m 3s"},
        {3599.99, "59m 59s"}, {3600, "1h 0m 0s"},    {7205, "2h 0m 5s"},     {90061, "25h 1m 1s"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(DiagnosticReport::formatUptime(seconds).toStdString(), text) << seconds;
}

TEST(DiagnosticReportTest, FormatsBytesAtItsUnitEdges)
{
    // Counts below 1024 are printed as whole bytes. Each larger unit starts at its power of 1024
    // and is printed with two decimals. 1048575 is 1023.999… KB and prints as "1024.00 KB" because
    // the unit is chosen before rounding. GB is the largest unit, so 2^64 − 1 prints as 2^34 =
    // 17179869184.00 GB.
    const std::pair<quint64, const char *> cases[] = {
        {0, "0 bytes"},
        {512, "512 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1152, "1.12 KB"}, // 1.125: an exact half goes to the even digit
        {1048575, "1024.00 KB"}, // just under a megabyte rounds up within its unit
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {17179869184ull, "16.00 GB"},
        {18446744073709551615ull, "17179869184.00 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(DiagnosticReport::formatBytes(bytes).toStdString(), text) << bytes;
}

TEST(DiagnosticReportTest, ThreadStatesRoundTripThroughTheirTexts)
{
    // Every state must survive a trip through its raw text and back.
    for (DiagnosticThreadState state : allCases<DiagnosticThreadState>())
        EXPECT_EQ(fromRaw<DiagnosticThreadState>(toRaw(state)), state);
    // The lower-case word "running" is not the raw text of any state, so it is refused.
    EXPECT_EQ(fromRaw<DiagnosticThreadState>(QStringLiteral("running")), std::nullopt);
}

} // namespace
} // namespace quill
