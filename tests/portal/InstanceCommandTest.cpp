// The commands a user binds in the desktop's keyboard settings where it has no shortcuts for
// applications: found among the arguments, and handed to the running instance as commands, never
// as a sign-in's address (nor an address as a command).
#include "platform/SingleInstance.h"
#include "platform/linux/system/LocalSocketSingleInstance.h"

#include "support/TaskRunner.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace quill {
namespace {

using test::waitUntil;

TEST(InstanceCommand, TheFirstCommandAmongTheArgumentsIsFound)
{
    const struct
    {
        std::vector<const char *> arguments;
        std::optional<QString> command;
    } cases[] = {
        {{"quillbend"}, std::nullopt},
        {{"quillbend", "--toggle-dictation"}, QStringLiteral("--toggle-dictation")},
        {{"quillbend", "--paste-last"}, QStringLiteral("--paste-last")},
        {{"quillbend", "quillbend://auth?key=x", "--paste-last", "--toggle-dictation"}, QStringLiteral("--paste-last")},
        {{"quillbend", "--toggle-dictation=1"}, std::nullopt},
        {{"quillbend", "-toggle-dictation"}, std::nullopt},
    };
    for (const auto &row : cases) {
        std::vector<char *> argv;
        for (const char *argument : row.arguments)
            argv.push_back(const_cast<char *>(argument));
        argv.push_back(nullptr);
        EXPECT_EQ(instanceCommand(int(row.arguments.size()), argv.data()), row.command) << row.arguments.back();
    }
}

TEST(InstanceCommand, ACommandReachesTheRunningInstanceAsACommand)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString socket = folder.filePath(QStringLiteral("instance"));
    LocalSocketSingleInstance running(socket);
    ASSERT_TRUE(running.listen());
    QSignalSpy commands(&running, &SingleInstance::commandReceived);
    QSignalSpy messages(&running, &SingleInstance::messageReceived);
    QSignalSpy again(&running, &SingleInstance::startedAgain);

    LocalSocketSingleInstance later(socket);
    ASSERT_TRUE(later.handOver(InstanceCommand::toggleDictation));
    ASSERT_TRUE(later.handOver(InstanceCommand::pasteLast));
    ASSERT_TRUE(later.handOver(QStringLiteral("quillbend://auth?key=x")));
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 2 && messages.size() == 1; }));
    EXPECT_EQ(commands.at(0).at(0).toString(), InstanceCommand::toggleDictation);
    EXPECT_EQ(commands.at(1).at(0).toString(), InstanceCommand::pasteLast);
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("quillbend://auth?key=x"));
    EXPECT_TRUE(again.isEmpty());

    // Nobody listening: the command has nowhere to go.
    running.stop();
    EXPECT_FALSE(later.handOver(InstanceCommand::toggleDictation));
}

} // namespace
} // namespace quill
