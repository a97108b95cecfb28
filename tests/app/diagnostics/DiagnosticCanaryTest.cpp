// What the report must never hold: marked strings placed wherever the application keeps secrets
// or the user's text, the backend's address, the home folder and the executable's folder, none
// of which may reach the written file. The process facts come from the real inspector.
#include "app/diagnostics/DiagnosticExportRig.h"

#include "platform/linux/process/ProcFsProcessInspector.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "support/FakeDesktop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::DiagnosticExportRig;
using test::runTask;

TEST(DiagnosticCanaryTest, NothingPrivateReachesTheFile)
{
    const QString serviceKey = QStringLiteral("qb_CANARY0SERVICE0KEY0000000000000000000000");
    const QString openAIKey = QStringLiteral("sk-CANARY1OPENAI1KEY11111111111111111111");
    const QString clipboardText = QStringLiteral("CANARY2-clipboard");
    const QString historyText = QStringLiteral("CANARY3-dictated history");
    const QString snippetText = QStringLiteral("CANARY4-snippet content");
    const QString contextText = QStringLiteral("CANARY5-selected text");
    const QString windowTitle = QStringLiteral("CANARY6-window title");
    const QByteArray backendHost = "https://canary7-backend.invalid";
    test::ScopedEnvironment backend("BACKEND_HOST", backendHost);

    ProcFsProcessInspector inspector;
    DiagnosticExportRig rig(&inspector);
    rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             serviceKey.toUtf8());
    rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                             openAIKey.toUtf8());
    runTask(rig.auth.loadStoredKeys());
    ASSERT_EQ(rig.auth.apiKey(), serviceKey);
    ASSERT_EQ(rig.auth.openAIAPIKey(), openAIKey);

    test::FakePasteboard pasteboard;
    pasteboard.userCopies({{QStringLiteral("text/plain"), clipboardText.toUtf8()}});
    test::TemporaryDataFolder data;
    HistoryStore history(data.path(), rig.clock);
    ASSERT_TRUE(history.add(historyText));
    SnippetStore snippets(data.path(), rig.clock);
    snippets.setSnippets({Snippet {QUuid::createUuid(), QStringLiteral("canary"), snippetText, true,
                                   rig.clock.now(), rig.clock.now()}});
    ASSERT_TRUE(snippets.save());
    // The desktop context: the application in front, its window's title, the selection.
    test::FakeWorkspace workspace;
    workspace.front = RunningApplication {11, 4242, QStringLiteral("org.example.Canary8"), QStringLiteral("Canary8")};
    workspace.titles.insert(11, windowTitle);
    test::FakeAccessibilityClient accessibility;
    accessibility.selection = contextText;

    const QString path = QDir(data.path()).filePath(QStringLiteral("report.txt"));
    runTask(rig.exporter->writeReport(path, inspector.captureStack(), inspector.currentThreadId()));
    const QString report = DiagnosticExportRig::contentsOf(path);
    ASSERT_TRUE(report.contains(u"THREAD DETAILS")) << "no report written";
    // The thread of the capture, and it alone, is the main one with a stack.
    EXPECT_EQ(report.count(u" [MAIN]"), 1);
    EXPECT_EQ(report.count(u"  Stack Trace:"), 1);

    const QStringList canaries {
        serviceKey.mid(3, 12), openAIKey.mid(3, 12), QStringLiteral("CANARY"), QStringLiteral("canary7"),
        QString::fromUtf8(backendHost), QDir::home().dirName(), QDir::homePath(),
        QCoreApplication::applicationDirPath(), QDir(data.path()).dirName(),
    };
    for (const QString &canary : canaries)
        EXPECT_FALSE(report.contains(canary, Qt::CaseInsensitive)) << "found " << canary.toStdString();
}

} // namespace
} // namespace quill
