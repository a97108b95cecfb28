// The application in front of a Wayland session as the context helper's focus events tell it,
// over a stand-in helper that tells what the test asks: a process is in front only while its
// focus stands, and once it no longer does nothing is (never the process behind).
#include "platform/linux/portal/WaylandWorkspace.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"

#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

TEST(WaylandWorkspaceTest, AProcessIsInFrontOnlyWhileItsFocusStands)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tells"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // "focus" tells its own process focused, "lost" that no focus stands any more.
    file.write("#!/bin/sh\n"
               "while read line; do\n"
               "  case \"$line\" in\n"
               "    *'\"op\":\"focus\"'*) echo \"{\\\"event\\\":\\\"focus\\\",\\\"pid\\\":$$,"
               "\\\"application\\\":\\\"field\\\"}\";;\n"
               "    *'\"op\":\"lost\"'*) echo '{\"event\":\"focus\",\"pid\":0}';;\n"
               "  esac\n"
               "done\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    ContextHelperProcess helper(path);
    FakeWorkspace x11;
    DesktopEntryIndex entries({dir.filePath(QStringLiteral("applications"))});
    WaylandWorkspace workspace(x11, helper, entries);
    helper.start();
    QSignalSpy told(&helper, &ContextHelperProcess::focusChanged);
    const auto tell = [&](const char *what) {
        const qsizetype before = told.count();
        // Nothing answers: the request only carries the word.
        runTask(helper.request({{QStringLiteral("op"), QString::fromLatin1(what)}}, 50ms));
        return waitUntil([&] { return told.count() > before; }, 30s);
    };
    const qint64 helperPid = helper.processId();
    const RunningApplication field {0, helperPid, QString(), QStringLiteral("field")};
    const RunningApplication unnamed;

    // Before anything was told: a target still, reached where the focus is, but no process.
    ASSERT_TRUE(workspace.frontmostApplication());
    EXPECT_FALSE(workspace.frontmostApplication()->processId);
    EXPECT_FALSE(workspace.isActive(field));
    EXPECT_TRUE(workspace.isActive(unnamed));

    ASSERT_TRUE(tell("focus"));
    ASSERT_TRUE(workspace.frontmostApplication());
    EXPECT_EQ(workspace.frontmostApplication()->processId, helperPid);
    EXPECT_EQ(workspace.frontmostApplication()->displayName, QStringLiteral("field"));
    EXPECT_TRUE(workspace.isActive(field));
    EXPECT_TRUE(runTask(workspace.activate(field)));

    // A window off the bus came to the front.
    ASSERT_TRUE(tell("lost"));
    ASSERT_TRUE(workspace.frontmostApplication());
    EXPECT_FALSE(workspace.frontmostApplication()->processId);
    EXPECT_FALSE(workspace.isActive(field));
    EXPECT_FALSE(runTask(workspace.activate(field)));
    EXPECT_TRUE(workspace.isActive(unnamed));

    ASSERT_TRUE(tell("focus"));
    EXPECT_EQ(workspace.frontmostApplication()->processId, helperPid);
    EXPECT_TRUE(workspace.isActive(field));
}

} // namespace
