// The Linux desktop layer wired against the test's Xvfb, as the application wires it.
#pragma once

#include "X11TestSupport.h"

#include "desktop/TextOutputManager.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/ClipboardPasteboard.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11Permissions.h"
#include "platform/linux/X11Workspace.h"
#include "platform/linux/XTestKeySender.h"
#include "support/TaskRunner.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quill::test {

class X11DesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().isRunning());
        ASSERT_TRUE(connection.isValid());
        ASSERT_TRUE(keys.isAvailable());
        ASSERT_TRUE(permissions.canPostSyntheticInput());
    }

    // Gives the receiver the keyboard focus and waits until it says it has it.
    void focus(X11Client &client)
    {
        RunningApplication app = workspace.describe(client.window());
        ASSERT_TRUE(runTask(workspace.activate(app))) << "activation failed";
        ASSERT_TRUE(client.waitForFocus()) << "no focus-in";
    }

    QTemporaryDir applications;
    X11Connection connection;
    ClipboardPasteboard pasteboard {&connection};
    XTestKeySender keys {connection};
    InMemoryKeyValueStore store;
    X11Permissions permissions {connection, store};
    DesktopEntryIndex entries {{applications.path()}};
    X11Workspace workspace {connection, entries};
    TextOutputManager manager {pasteboard, keys, permissions, workspace};
};

} // namespace quill::test
