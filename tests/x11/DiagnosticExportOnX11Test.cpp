// The diagnostic export on a real X server: the real (non-native) save dialog takes a typed name,
// the file holds the render, a folder that is a regular file ends in "Export Failed", cancelling
// writes nothing, and "Show in File Manager" reaches a file manager on a private session bus, or
// opens the folder when none is there. Screenshots of both alerts, light and dark.
#include "X11TestSupport.h"

#include "app/diagnostics/DiagnosticExportRig.h"

#include "support/PrivateSessionBus.h"
#include "support/TemporaryDataFolder.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace quill::test {

// Stands in for the desktop's file manager: records what it was asked to show.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // Each ShowItems call appends its list of URIs here, so a test can check that exactly one call
    // came and that it named one file.
    QList<QStringList> shown;
    // Kept parallel to shown, one entry per call; the reveal test expects a single empty startup
    // id.
    QStringList startupIds;

public slots:
    // With ExportAllSlots this slot's name and arguments become the D-Bus method that callers
    // reach. A call whose name or signature doesn't match gets no answer from this object.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        shown.append(uris);
        startupIds.append(startupId);
    }
};

namespace {

using namespace std::chrono_literals;

// Screenshots from both alerts land in the report subfolder of the build's artifacts directory.
// SetUp creates that subfolder.
const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/report");

// Each test gets a fresh private session bus. The exporter and, where a test wants one, the fake
// file manager join it as separate named connections, so what is on the bus is only what the test
// put there.
class DiagnosticExportOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test needs the bus: without it neither the exporter nor the fake file manager has
        // anywhere to talk, so the test stops here and prints why.
        ASSERT_TRUE(m_bus.start()) << m_bus.failureReason().toStdString();
        // The result isn't checked here; a missing folder shows up later as a failed save in
        // screenshot.
        QDir().mkpath(artifacts);
    }

    // A rig whose exporter asks the private bus for the file manager.
    std::unique_ptr<DiagnosticExportRig> makeRig(const QString &connectionName)
    {
        // The Services fields point into this rig's own members, and the exporter is stored in the
        // same rig. The rig therefore travels as one unique_ptr, and the pointers stay valid for
        // as long as the exporter does.
        auto rig = std::make_unique<DiagnosticExportRig>();
        DiagnosticExporter::Services services;
        services.inspector = &rig->inspector;
        services.auth = &rig->auth;
        services.hotkeys = &rig->hotkeys;
        services.recorder = &rig->recorder;
        services.config = &rig->config;
        services.activation = &rig->activation;
        services.urlOpener = &rig->opener;
        services.clock = &rig->clock;
        // The exporter's only bus is this private connection, so whether it finds a file manager
        // depends on what the test registered there.
        services.bus = m_bus.connect(connectionName);
        rig->exporter = std::make_unique<DiagnosticExporter>(std::move(services));
        return rig;
    }

    // Polls the top-level widgets until a visible QFileDialog is among them. If several are
    // visible, the last one found wins. It returns nullptr once waitUntil's default timeout
    // passes, and callers assert on that.
    static QFileDialog *openDialog()
    {
        QFileDialog *found = nullptr;
        // The result of waitUntil is ignored: on a timeout found stays null.
        waitUntil([&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        });
        return found;
    }

    // Types name into the dialog's name field as a user does, and presses Return.
    static void typeName(QFileDialog *dialog, const QString &folder, const QString &name)
    {
        // The folder is set before typing, so the name the test types is read relative to this
        // folder.
        dialog->setDirectory(folder);
        // This object name belongs to the name field of Qt's own widget-based dialog, which is the
        // dialog under test. The field is found by that name.
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        // Selecting all and pressing Backspace clears the suggested name through real key events,
        // the way a user would, so the dialog's own edit handling runs.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, name);
        // A visible completion popup would take the Return key to pick a completion instead of
        // accepting the dialog, so it is closed first.
        if (QCompleter *completer = edit->completer(); completer && completer->popup()->isVisible())
            completer->popup()->hide();
        // Return accepts the dialog. The dialog's default suffix then completes a bare name:
        // "typed report" becomes "typed report.txt", the path the first test checks.
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // Waits up to 20 s for the first visible alert and returns it. It returns nullptr if none
    // appears in that time.
    static QMessageBox *waitForAlert()
    {
        QMessageBox *alert = nullptr;
        waitUntil(
            [&] {
                const QList<QMessageBox *> alerts = DiagnosticExportRig::visibleAlerts();
                alert = alerts.isEmpty() ? nullptr : alerts.constFirst();
                return alert != nullptr;
            },
            20s);
        return alert;
    }

    // Saves two PNGs per alert, for example export-success-light.png and export-success-dark.png.
    // The light one uses the palette the application already has.
    static void screenshot(QMessageBox *alert, const QString &name)
    {
        const QPalette original = QGuiApplication::palette();
        for (const auto &[palette, suffix] : {std::pair {original, "light"}, std::pair {darkPalette(), "dark"}}) {
            QApplication::setPalette(palette);
            // Before grabbing, the alert is resized and pending events are processed, so the
            // picture shows the alert laid out and repainted in the new palette.
            alert->adjustSize();
            QCoreApplication::processEvents();
            EXPECT_TRUE(alert->grab().save(artifacts + QLatin1Char('/') + name + QLatin1Char('-')
                                           + QLatin1String(suffix) + QStringLiteral(".png")));
        }
        // The original palette is put back, so later alerts and tests don't inherit the dark one.
        QApplication::setPalette(original);
    }

    // Finds a button by its exact visible text and returns nullptr when no button has that text.
    static QAbstractButton *button(QMessageBox *alert, const QString &text)
    {
        for (QAbstractButton *candidate : alert->buttons()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    }

    PrivateSessionBus m_bus;
};

TEST_F(DiagnosticExportOnX11Test, SavesUnderTheTypedNameAndRevealsItInTheFileManager)
{
    FakeFileManager fileManager;
    // The fake file manager gets a connection of its own, so to the exporter it is a separate peer
    // on the bus.
    QDBusConnection service = m_bus.connect(QStringLiteral("file-manager"));
    // Both the object path and the well-known service name are registered, because a caller needs
    // both to reach the fake.
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    std::unique_ptr<DiagnosticExportRig> rig = makeRig(QStringLiteral("exporter-reveal"));
    // The rig is signed in before the export. The expected report below states the matching app
    // state by hand.
    rig->signIn();
    TemporaryDataFolder folder;
    // This opens the save dialog and returns. The test goes on inside the event loop that
    // openDialog's polling turns.
    rig->exporter->exportDiagnosticReport();
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), u"Save Diagnostic Report");
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->nameFilters(), QStringList {QStringLiteral("Plain text (*.txt)")});
    EXPECT_EQ(dialog->defaultSuffix(), u"txt");
    // No Documents folder in the private home: the dialog starts at home.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir::home().canonicalPath());
    EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text(),
              u"Quillbend_Diagnostic_2026-12-11T04-12-55.txt");

    typeName(dialog, folder.path(), QStringLiteral("typed report"));
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    const QString path = QDir(folder.path()).filePath(QStringLiteral("typed report.txt"));
    // The expected report is built from the same inspector and clock the exporter used, so its
    // render must match the file byte for byte.
    DiagnosticReport expected
        = gatherDiagnosticReport(rig->inspector, rig->clock.now(), rig->inspector.frames, rig->inspector.threadId);
    expected.appState = {true, false, false, QStringLiteral("WhisperKit (Local)")};
    // Comparing as std::string makes gtest print both texts in full when they differ.
    EXPECT_EQ(DiagnosticExportRig::contentsOf(path).toStdString(), expected.render().toStdString());
    EXPECT_EQ(alert->text(), u"Diagnostic Report Exported");
    EXPECT_EQ(alert->informativeText(), DiagnosticExporter::savedToText(path));
    // The informative text is rich text, so the folder is escaped the same way before searching
    // for it; a folder name with & or < would otherwise not be found.
    EXPECT_TRUE(alert->informativeText().contains(QDir::toNativeSeparators(folder.path()).toHtmlEscaped()))
        << "where it is, not only its name";
    screenshot(alert, QStringLiteral("export-success"));

    QAbstractButton *reveal = button(alert, QStringLiteral("Show in File Manager"));
    ASSERT_NE(reveal, nullptr);
    reveal->click();
    // The D-Bus call arrives asynchronously, so the test waits on the fake's record rather than
    // checking at once.
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }, 20s));
    // Exactly one call with one fully encoded file URI: the space in "typed report.txt" appears in
    // it as %20.
    EXPECT_EQ(fileManager.shown, QList<QStringList> {{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)}});
    EXPECT_EQ(fileManager.startupIds, QStringList {QString()});
    // With a file manager on the bus, the folder isn't also opened through the URL opener.
    EXPECT_TRUE(rig->opener.opened.isEmpty());
    EXPECT_TRUE(waitUntil([] { return DiagnosticExportRig::visibleAlerts().isEmpty(); }));
}

TEST_F(DiagnosticExportOnX11Test, WithoutAFileManagerTheFolderOpens)
{
    // Nothing is registered as a file manager on this test's bus.
    std::unique_ptr<DiagnosticExportRig> rig = makeRig(QStringLiteral("exporter-fallback"));
    TemporaryDataFolder folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("report.txt"));
    // writeReport is called directly, without the dialog; runTask drives it to its end before the
    // alert is awaited.
    runTask(rig->exporter->writeReport(path, rig->inspector.frames, rig->inspector.threadId));
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    // The folder named in the text is a link that opens it.
    auto *where = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(where, nullptr);
    ASSERT_TRUE(where->textInteractionFlags().testFlag(Qt::LinksAccessibleByMouse));
    // Emitting linkActivated stands in for a click on the link. The check right after it, with no
    // wait, shows that the opener records the URL at once.
    Q_EMIT where->linkActivated(QUrl::fromLocalFile(folder.path()).toString());
    EXPECT_EQ(rig->opener.opened, QList<QUrl> {QUrl::fromLocalFile(folder.path())});
    // Cleared, so that the next check sees only what the reveal button opens.
    rig->opener.opened.clear();

    QAbstractButton *reveal = button(alert, QStringLiteral("Show in File Manager"));
    ASSERT_NE(reveal, nullptr);
    reveal->click();
    // With no file manager on the bus, the reveal opens the folder instead. That happens only
    // after the bus has been asked, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return !rig->opener.opened.isEmpty(); }, 20s));
    EXPECT_EQ(rig->opener.opened, QList<QUrl> {QUrl::fromLocalFile(folder.path())});
}

TEST_F(DiagnosticExportOnX11Test, AFolderThatIsAFileEndsInExportFailed)
{
    std::unique_ptr<DiagnosticExportRig> rig = makeRig(QStringLiteral("exporter-failure"));
    TemporaryDataFolder folder;
    // An empty regular file named "not-a-folder". Typing "not-a-folder/report.txt" makes the save
    // path pass through it, so the write fails with the system's "Not a directory" error.
    QFile blocker(QDir(folder.path()).filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    rig->exporter->exportDiagnosticReport();
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    typeName(dialog, folder.path(), QStringLiteral("not-a-folder/report.txt"));
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), u"Export Failed");
    EXPECT_TRUE(alert->informativeText().startsWith(u"Failed to save report: "));
    EXPECT_TRUE(alert->informativeText().endsWith(u"Not a directory")) << alert->informativeText().toStdString();
    // The same error text must also reach the log. On a failure, every log line is printed.
    EXPECT_TRUE(rig->logLines().contains(QStringLiteral("Failed to save diagnostic report: Not a directory")))
        << rig->logLines().join(u'\n').toStdString();
    screenshot(alert, QStringLiteral("export-failed"));
    button(alert, QStringLiteral("OK"))->click();
    EXPECT_TRUE(waitUntil([] { return DiagnosticExportRig::visibleAlerts().isEmpty(); }));
}

TEST_F(DiagnosticExportOnX11Test, CancellingWritesNothing)
{
    std::unique_ptr<DiagnosticExportRig> rig = makeRig(QStringLiteral("exporter-cancel"));
    TemporaryDataFolder folder;
    rig->exporter->exportDiagnosticReport();
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder.path());
    // Escape rejects the dialog.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(
        waitUntil([&] { return rig->logLines().contains(QStringLiteral("Diagnostic export cancelled by user")); }));
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
    // No file with the default name pattern appeared in the home folder either.
    EXPECT_TRUE(QDir::home().entryList({QStringLiteral("Quillbend_Diagnostic_*")}).isEmpty());
    EXPECT_TRUE(DiagnosticExportRig::visibleAlerts().isEmpty());
    // No thread listing was taken: a cancelled export gathers none of the report's data.
    EXPECT_EQ(rig->inspector.threadListings.load(), 0);
}

} // namespace
} // namespace quill::test

#include "DiagnosticExportOnX11Test.moc"
