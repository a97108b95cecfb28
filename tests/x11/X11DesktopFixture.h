// The Linux desktop layer wired against the test's Xvfb, as the application wires it.
#pragma once

#include "X11TestSupport.h"

#include "desktop/TextOutputManager.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Permissions.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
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
    // A loaded machine can keep a live owner from answering within the product's 250 ms; only the
    // stopped-owner test needs that bound, and makes its own.
    ClipboardPasteboard pasteboard {&connection, std::chrono::seconds(2)};
    XTestKeySender keys {connection};
    InMemoryKeyValueStore store;
    AudioSourceInput microphone; // never asked here
    X11Permissions permissions {connection, store, microphone};
    DesktopEntryIndex entries {{applications.path()}, QStringLiteral("C")};
    // Likewise the window manager's answer to an activation, which the product waits 200 ms for.
    X11Workspace workspace {connection, entries, std::chrono::seconds(5)};
    TextOutputManager manager {pasteboard, keys, permissions, workspace};
};

} // namespace quill::test
