// The export over a scripted process: what stands in for each source that fails, the written
// file against the render, the four state values, the failure alert and its log line, exports
// that overlap, and the folder the save dialog opens in.
#include "app/diagnostics/DiagnosticExportRig.h"

#include "app/FileDialogFolders.h"
#include "support/TemporaryDataFolder.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace quill {
namespace {

using test::DiagnosticExportRig;
using test::FakeProcessInspector;
using test::runTask;
using test::waitUntil;
using Inspector = ProcessInspector;

// Each case breaks one source of the fake inspector and checks what gatherDiagnosticReport puts in
// its place, and which error lines it logs.
TEST(DiagnosticExporterTest, EachFailingSourceFallsBack)
{
    // The same instant as the rig's clock, passed in as "now".
    const QDateTime now = QDateTime(QDate(2026, 12, 11), QTime(4, 12, 55), Qt::UTC);
    struct Case
    {
        const char *name;
        std::function<void(FakeProcessInspector &)> fail;
        std::function<void(const DiagnosticReport &)> check;
        QStringList errorLog;
    };
    const Case cases[] = {
        {"identity unknown",
         [](FakeProcessInspector &f) {
             // No identity texts but process id 7: the three texts become "unknown" while the id
             // is kept.
             f.identityValue = {std::nullopt, std::nullopt, std::nullopt, 7};
         },
         [](const DiagnosticReport &r) {
             EXPECT_EQ(r.appInfo.bundleId, u"unknown");
             EXPECT_EQ(r.appInfo.version, u"unknown");
             EXPECT_EQ(r.appInfo.build, u"unknown");
             EXPECT_EQ(r.appInfo.processId, 7);
         },
         {}},
        {"start time unreadable: launched now, no uptime",
         [](FakeProcessInspector &f) { f.start.reset(); },
         [now](const DiagnosticReport &r) {
             // With no start time, the launch is taken to be now and the uptime is zero.
             EXPECT_EQ(r.appInfo.launchTime, now);
             EXPECT_EQ(r.appInfo.uptime, 0.0);
         },
         {}},
        {"system texts unreadable, no core topology",
         [](FakeProcessInspector &f) {
             f.machineValue.osVersion.reset();
             f.machineValue.osBuild.reset();
             f.machineValue.hardwareModel.reset();
             f.machineValue.physicalCores.reset();
         },
         [](const DiagnosticReport &r) {
             EXPECT_EQ(r.systemInfo.macOSVersion, u"unknown");
             EXPECT_EQ(r.systemInfo.macOSBuild, u"unknown");
             EXPECT_EQ(r.systemInfo.hardwareModel, u"unknown");
             // With no core topology, the physical count falls back to the logical count of 8.
             EXPECT_EQ(r.systemInfo.cpuCores, 8);
             EXPECT_EQ(r.systemInfo.cpuCoresPhysical, 8);
         },
         {}},
        {"memory unreadable",
         [](FakeProcessInspector &f) { f.memory.reset(); },
         [](const DiagnosticReport &r) { EXPECT_EQ(r.memoryInfo, DiagnosticReport::MemoryInfo()); },
         {}},
        {"threads cannot be listed",
         [](FakeProcessInspector &f) {
             // No thread list and error code 13: no threads, and one error line carrying the code.
             f.threadList = {std::nullopt, 13};
         },
         [](const DiagnosticReport &r) { EXPECT_TRUE(r.threads.isEmpty()); },
         {"Failed to enumerate threads: 13"}},
        {"a thread gone meanwhile, another with an empty name",
         [](FakeProcessInspector &f) {
             (*f.threadList.threads)[0].times.reset();
             (*f.threadList.threads)[1].name = QString();
         },
         [](const DiagnosticReport &r) {
             // A thread whose times are gone is kept, with unknown state, no CPU figures and zero
             // run state and flags, yet it keeps its name. An empty name becomes no name.
             ASSERT_EQ(r.threads.size(), 2);
             const ThreadInfo &gone = r.threads.at(0);
             EXPECT_EQ(gone.state, DiagnosticThreadState::unknown);
             EXPECT_EQ(gone.cpuUsage, std::nullopt);
             EXPECT_EQ(gone.userTime, std::nullopt);
             EXPECT_EQ(gone.systemTime, std::nullopt);
             EXPECT_EQ(gone.runState, 0);
             EXPECT_EQ(gone.flags, 0);
             EXPECT_EQ(gone.name, u"quillbend");
             EXPECT_EQ(r.threads.at(1).name, std::nullopt);
         },
         {}},
        {"nothing fails",
         [](FakeProcessInspector &) {},
         [](const DiagnosticReport &r) {
             EXPECT_EQ(r.appInfo.bundleId, u"com.quillbend.parlex");
             EXPECT_EQ(r.appInfo.uptime, 125.5);
             EXPECT_EQ(r.systemInfo.cpuCoresPhysical, 4);
             EXPECT_EQ(r.memoryInfo.residentSizePeak, 120ull << 20);
             ASSERT_EQ(r.threads.size(), 2);
             // Only the thread of the menu choice is the main one, and only it has a stack.
             EXPECT_TRUE(r.threads.at(0).isMainThread);
             // The thread id passed to the gather matches the first thread, so only it is main and
             // only it gets the frames.
             EXPECT_EQ(r.threads.at(0).stackTrace, FakeProcessInspector().stack);
             EXPECT_EQ(r.threads.at(0).state, DiagnosticThreadState::running);
             // Run state 'R' maps to running.
             EXPECT_EQ(r.threads.at(0).runState, 'R');
             EXPECT_EQ(r.threads.at(0).cpuUsage, 12.5);
             EXPECT_FALSE(r.threads.at(1).isMainThread);
             EXPECT_TRUE(r.threads.at(1).stackTrace.isEmpty());
             EXPECT_EQ(r.threads.at(1).state, DiagnosticThreadState::waiting);
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticExportRig rig;
        c.fail(rig.inspector);
        // Calls the gather directly with the fake's frames and thread id.
        c.check(gatherDiagnosticReport(rig.inspector, now, rig.inspector.frames, rig.inspector.threadId));
        QStringList errors;
        // Only error-level entries are compared against the case's expected lines.
        for (const auto &entry : rig.log.entries) {
            if (entry.level == SystemLog::Level::Error)
                errors << entry.message;
        }
        EXPECT_EQ(errors, c.errorLog);
    }
}

// The name uses the UTC time with dashes for colons and drops milliseconds. For example,
// 01:02:03.900 at UTC-5 becomes 06-02-03.
TEST(DiagnosticExporterTest, ProposesTheUtcTimeAsTheFileName)
{
    EXPECT_EQ(DiagnosticExporter::proposedFileName(QDateTime(QDate(2026, 12, 11), QTime(4, 12, 55), Qt::UTC)),
              u"Quillbend_Diagnostic_2026-12-11T04-12-55.txt");
    EXPECT_EQ(DiagnosticExporter::proposedFileName(
                  QDateTime(QDate(2026, 12, 11), QTime(1, 2, 3, 900), Qt::OffsetFromUTC, -5 * 3600)),
              u"Quillbend_Diagnostic_2026-12-11T06-02-03.txt");
}

TEST(DiagnosticExporterTest, WritesTheRenderOffTheMainThreadAndNamesTheFileOnly)
{
    struct Case
    {
        const char *name;
        bool busy; // signed in, shortcuts watched, recording, remote service
    };
    for (const Case c : {Case {"signed out, idle", false}, Case {"signed in and recording", true}}) {
        SCOPED_TRACE(c.name);
        DiagnosticExportRig rig;
        // The idle state: the three flags false and the local service name.
        DiagnosticReport::AppState state {false, false, false, QStringLiteral("WhisperKit (Local)")};
        if (c.busy) {
            rig.signIn();
            // Starts watching shortcuts on the fake hook, and the recording started next is also
            // part of the busy state.
            ASSERT_TRUE(rig.hotkeys.start());
            runTask(rig.recorder.startRecording());
            STTConfig stt = rig.config.sttConfig();
            stt.selectedService = STTServiceType::openAIWhisper;
            rig.config.setSttConfig(stt);
            // The four values the busy export should report after sign-in, shortcuts, recording
            // and the switch to the remote service.
            state = {true, true, true, QStringLiteral("OpenAI Whisper API")};
        }
        test::TemporaryDataFolder folder;
        const QString path = QDir(folder.path()).filePath(QStringLiteral("report.txt"));
        runTask(rig.exporter->writeReport(path, rig.inspector.frames, rig.inspector.threadId));
        // Exactly one thread listing, and it was not made on the test's thread.
        EXPECT_EQ(rig.inspector.threadListings.load(), 1);
        EXPECT_NE(rig.inspector.listedOn.load(), QThread::currentThreadId()) << "gathered on the main thread";

        // The expected file is rebuilt from the same clock, frames and thread id.
        // gatherDiagnosticReport takes no services, so the state part is set by hand.
        DiagnosticReport expected
            = gatherDiagnosticReport(rig.inspector, rig.clock.now(), rig.inspector.frames, rig.inspector.threadId);
        expected.appState = state;
        EXPECT_EQ(DiagnosticExportRig::contentsOf(path).toStdString(), expected.render().toStdString());
        if (c.busy)
            rig.recorder.cancelRecording();

        // The log line names the file alone, never its folder.
        EXPECT_EQ(rig.logLines(), QStringList {QStringLiteral("Diagnostic report saved to: report.txt")});
        ASSERT_TRUE(waitUntil([] { return DiagnosticExportRig::visibleAlerts().size() == 1; }));
        QMessageBox *alert = DiagnosticExportRig::visibleAlerts().constFirst();
        EXPECT_EQ(alert->text(), u"Diagnostic Report Exported");
        EXPECT_EQ(alert->informativeText(), DiagnosticExporter::savedToText(path));
        // Once the alert has been shown, the activation policy is regular.
        EXPECT_EQ(rig.activation.mode(), ActivationPolicy::Mode::regular);
        // The folder is a link that opens it, through the desktop's opener.
        auto *where = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(where, nullptr);
        // The label does not open links itself; its linkActivated signal has to reach the rig's
        // opener.
        EXPECT_FALSE(where->openExternalLinks());
        Q_EMIT where->linkActivated(QUrl::fromLocalFile(folder.path()).toString());
        EXPECT_EQ(rig.opener.opened, QList<QUrl> {QUrl::fromLocalFile(folder.path())});
        QStringList buttons;
        for (QAbstractButton *button : alert->buttons())
            buttons << button->text();
        EXPECT_TRUE(buttons.contains(u"Show in File Manager"));
        EXPECT_TRUE(buttons.contains(u"OK"));
    }
}

// Where the report went, as its alert says it: the name, and the folder as a link that opens it,
// the home folder written "~".
TEST(DiagnosticExporterTest, TheSavedAlertSaysWhichFolderTheReportIsIn)
{
    const QString home = QDir::homePath();
    struct Case
    {
        const char *name;
        QString path;
        QString expected;
    };
    // Builds the expected anchor: a file URL as the href and the shown text as the label.
    const auto link = [](const QString &folder, const QString &shown) {
        return QStringLiteral("<a href=\"%1\">%2</a>").arg(QUrl::fromLocalFile(folder).toString(), shown);
    };
    // Home shows as "~" and folders below it as "~/...". A sibling that only shares home's leading
    // characters keeps its full path. Markup is escaped in the text and percent-encoded in the
    // href.
    const Case cases[] = {
        {"in home", home + QStringLiteral("/r.txt"),
         QStringLiteral("The diagnostic report has been saved to:<br><br><b>r.txt</b><br>in the folder ")
             + link(home, QStringLiteral("~"))},
        {"below home", home + QStringLiteral("/Documents/r.txt"),
         QStringLiteral("The diagnostic report has been saved to:<br><br><b>r.txt</b><br>in the folder ")
             + link(home + QStringLiteral("/Documents"), QStringLiteral("~/Documents"))},
        {"a sibling of home that shares its start", home + QStringLiteral("-old/r.txt"),
         QStringLiteral("The diagnostic report has been saved to:<br><br><b>r.txt</b><br>in the folder ")
             + link(home + QStringLiteral("-old"), home + QStringLiteral("-old"))},
        {"markup in the names", QStringLiteral("/tmp/a<b>&c/x<i>.txt"),
         QStringLiteral("The diagnostic report has been saved to:<br><br><b>x&lt;i&gt;.txt</b><br>in the folder "
                        "<a href=\"file:///tmp/a%3Cb%3E&amp;c\">/tmp/a&lt;b&gt;&amp;c</a>")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticExporter::savedToText(c.path).toStdString(), c.expected.toStdString());
    }
}

TEST(DiagnosticExporterTest, AFolderThatIsAFileFailsWithTheSystemsReason)
{
    DiagnosticExportRig rig;
    test::TemporaryDataFolder folder;
    // Root writes into read-only folders; nobody writes below a regular file.
    const QString blocker = QDir(folder.path()).filePath(QStringLiteral("not-a-folder"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The report's parent is a regular file, so the write must fail with the system's "Not a
    // directory" reason.
    const QString path = blocker + QStringLiteral("/report.txt");

    runTask(rig.exporter->writeReport(path, rig.inspector.frames, rig.inspector.threadId));

    // The failed write leaves the blocking file in place as a file.
    EXPECT_TRUE(QFileInfo(blocker).isFile());
    EXPECT_EQ(rig.logLines(), QStringList {QStringLiteral("Failed to save diagnostic report: Not a directory")});
    ASSERT_TRUE(waitUntil([] { return DiagnosticExportRig::visibleAlerts().size() == 1; }));
    QMessageBox *alert = DiagnosticExportRig::visibleAlerts().constFirst();
    EXPECT_EQ(alert->text(), u"Export Failed");
    EXPECT_TRUE(alert->informativeText().startsWith(u"Failed to save report: "))
        << alert->informativeText().toStdString();
    EXPECT_TRUE(alert->informativeText().endsWith(u"Not a directory")) << alert->informativeText().toStdString();
    // The failure alert has a single OK button and no Show in File Manager button.
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().constFirst()->text(), u"OK");
}

// Both exports start before either finishes. Each must finish within 20 seconds, write its own
// file and leave its own alert.
TEST(DiagnosticExporterTest, OverlappingExportsEachWriteTheirFile)
{
    DiagnosticExportRig rig;
    test::TemporaryDataFolder folder;
    const QString first = QDir(folder.path()).filePath(QStringLiteral("first.txt"));
    const QString second = QDir(folder.path()).filePath(QStringLiteral("second.txt"));
    bool firstDone = false;
    bool secondDone = false;
    // Awaits the export, then sets its flag, so the wait below can tell when both have finished.
    auto run = [](QCoro::Task<> task, bool *done) -> QCoro::Task<> {
        co_await std::move(task);
        *done = true;
    };
    // a and b hold the running tasks until both flags are set.
    auto a = run(rig.exporter->writeReport(first, rig.inspector.frames, rig.inspector.threadId), &firstDone);
    auto b = run(rig.exporter->writeReport(second, rig.inspector.frames, rig.inspector.threadId), &secondDone);
    ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }, std::chrono::seconds(20)));
    EXPECT_FALSE(DiagnosticExportRig::contentsOf(first).isEmpty());
    // The same fixed clock and the same fake inspector make the two files identical.
    EXPECT_EQ(DiagnosticExportRig::contentsOf(first), DiagnosticExportRig::contentsOf(second));
    EXPECT_TRUE(waitUntil([] { return DiagnosticExportRig::visibleAlerts().size() == 2; }));
}

TEST(DiagnosticExporterTest, TheSaveDialogOpensInDocumentsElseHomeThenWhereTheLastReportWent)
{
    // Never in the folder the application was started from.
    FileDialogFolders::forgetAll();
    // The test environment's home must begin without Documents, so the first step can see the
    // fallback to home.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_FALSE(QFileInfo::exists(documents)) << "the test's home starts without Documents";
    test::TemporaryDataFolder startedIn;
    test::TemporaryDataFolder elsewhere;
    const QString previous = QDir::currentPath();
    // The working folder is moved to startedIn, and the dialog must never open there.
    ASSERT_TRUE(QDir::setCurrent(startedIn.path()));
    // Restores the working folder, removes the Documents folder the steps create, and forgets the
    // remembered folders so later tests start fresh.
    const auto restore = qScopeGuard([&] {
        QDir::setCurrent(previous);
        QDir(documents).removeRecursively();
        FileDialogFolders::forgetAll();
    });
    DiagnosticExportRig rig;
    struct Step
    {
        const char *name;
        bool withDocuments;
        QString opensIn;
        QString saveIn; // empty: cancelled
    };
    // Order matters here. The save in the second step is what makes the third open in elsewhere,
    // even though Documents exists by then.
    const Step steps[] = {
        {"no Documents: home", false, QDir::homePath(), QString()},
        {"Documents, once there is one", true, documents, elsewhere.path()},
        {"where the last report went", true, elsewhere.path(), QString()},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.withDocuments) {
            ASSERT_TRUE(QDir().mkpath(documents));
        }
        rig.exporter->exportDiagnosticReport();
        QFileDialog *dialog = nullptr;
        // Polls for a visible file dialog, since the export shows it asynchronously.
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *candidate = qobject_cast<QFileDialog *>(widget); candidate && candidate->isVisible())
                    dialog = candidate;
            }
            return dialog != nullptr;
        }));
        EXPECT_EQ(QDir(dialog->directory().path()).canonicalPath(), QDir(step.opensIn).canonicalPath());
        if (step.saveIn.isEmpty()) {
            // A cancelled dialog saves nothing, and the next step's expected folder shows that it
            // is not remembered either.
            dialog->reject();
            continue;
        }
        const QString path = QDir(step.saveIn).filePath(QStringLiteral("report.txt"));
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // the Save button
        ASSERT_TRUE(
            waitUntil([&] { return DiagnosticExportRig::visibleAlerts().size() == 1; }, std::chrono::seconds(20)));
        EXPECT_TRUE(QFileInfo::exists(path));
        delete DiagnosticExportRig::visibleAlerts().constFirst();
    }
}

// The exporter is destroyed while its dialog is up. Accepting afterwards must write no file, list
// no threads and show no alert.
TEST(DiagnosticExporterTest, AnExporterGoneBeforeTheChoiceDoesNothing)
{
    DiagnosticExportRig rig;
    test::TemporaryDataFolder folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("report.txt"));
    rig.exporter->exportDiagnosticReport();
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QFileDialog *>(widget); candidate && candidate->isVisible())
                dialog = candidate;
        }
        return dialog != nullptr;
    }));
    rig.exporter.reset();
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept(); // the Save button
    // Runs queued events so any reaction to the accept would happen before the checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(rig.inspector.threadListings.load(), 0);
    EXPECT_TRUE(DiagnosticExportRig::visibleAlerts().isEmpty());
}

} // namespace
} // namespace quill
