// The application's side of the context helper, over stand-in helpers written as shell scripts:
// a helper that dies is started again by the next request, one that crashes at its start fails
// the requests waiting, a late reply is dropped, a line longer than any reply replaces the helper,
// and closing its stdin ends it.
#include "platform/linux/context/ContextHelperProcess.h"

#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

class ContextHelperProcessTest : public ::testing::Test
{
protected:
    // Writes the body after a /bin/sh line into the temporary folder and makes the file executable
    // by its owner only. Each test spells out its helper's behaviour this way.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Builds a minimal request carrying only the op. The ids seen in the scripts' replies are not
    // set here.
    QJsonObject ask(const char *op) { return {{QStringLiteral("op"), QString::fromLatin1(op)}}; }

    QTemporaryDir dir;
};

TEST_F(ContextHelperProcessTest, AHelperThatDiesIsStartedAgainByTheNextRequest)
{
    const QString starts = dir.filePath(QStringLiteral("starts"));
    // Each start appends one x to the starts file and exits with status 3 without answering.
    ContextHelperProcess helper(script(QStringLiteral("dies"), "echo x >> '" + starts.toUtf8() + "'\nexit 3\n"));
    helper.start();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Both attempts fail without a reply. The second could only run on a fresh start, which
        // the count of at least two x's confirms.
        const std::optional<QJsonObject> reply = runTask(helper.request(ask("field"), 10s, QByteArray(1 << 20, 'p')));
        EXPECT_FALSE(reply.has_value());
        waitUntil([&] { return !helper.isRunning(); });
    }
    QFile file(starts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_GE(file.readAll().count('x'), 2);
}

TEST_F(ContextHelperProcessTest, AHelperThatCrashesAtItsStartFailsEveryRequestWaitingOnce)
{
    // A crash is reported twice (as an error and as the end): each request waiting must be
    // woken once, also after it ended, and well before its own deadline.
    ContextHelperProcess helper(script(QStringLiteral("aborts"), "kill -ABRT $$\n"));
    // The shell sends itself SIGABRT at once. start() is never called, so the requests themselves
    // start the helper, and the loop repeats this three times.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        QElapsedTimer timer;
        timer.start();
        QCoro::Task<std::optional<QJsonObject>> first = helper.request(ask("field"), 120s);
        QCoro::Task<std::optional<QJsonObject>> second = helper.request(ask("count"), 120s);
        // Both requests must fail within 60 s although their deadlines are 120 s, so the crash is
        // what wakes them, not their time-outs.
        EXPECT_FALSE(runTask(std::move(first), 60s).has_value());
        EXPECT_FALSE(runTask(std::move(second), 60s).has_value());
        EXPECT_LT(timer.elapsed(), 60000);
        // Whatever the crash left queued is delivered now, to requests that have ended.
        EXPECT_TRUE(waitUntil([&] { return !helper.isRunning(); }));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

TEST_F(ContextHelperProcessTest, ALateReplyIsDroppedAndTheNextOneTaken)
{
    // Answers the first request only after its asker gave up, then the second at once.
    ContextHelperProcess helper(script(QStringLiteral("late"),
                                       "read first\nsleep 1\necho '{\"id\":1,\"late\":true}'\n"
                                       "read second\necho '{\"id\":2,\"answer\":7}'\n"
                                       "cat > /dev/null\n"));
    helper.start();
    // This request gives up after 100 ms while the helper is still sleeping, so reply 1 arrives
    // after its request has ended.
    EXPECT_FALSE(runTask(helper.request(ask("field"), 100ms)).has_value());
    const std::optional<QJsonObject> reply = runTask(helper.request(ask("count"), 10s));
    ASSERT_TRUE(reply.has_value());
    // The id is not part of the object handed back, and the late id 1 line before it was dropped.
    EXPECT_EQ(*reply, (QJsonObject {{QStringLiteral("answer"), 7}}));
}

TEST_F(ContextHelperProcessTest, ALineLongerThanAnyReplyReplacesTheHelper)
{
    // The first start floods its output; the one after it answers.
    const QByteArray flooded = QFile::encodeName(dir.filePath(QStringLiteral("flooded")));
    // This is maxReplyLine plus 1 MiB of the letter a with no newline, more than any reply may
    // hold.
    const QByteArray flood
        = "head -c " + QByteArray::number(ContextHelperProcess::maxReplyLine + (1 << 20)) + " /dev/zero | tr '\\0' a";
    struct Case
    {
        const char *name;
        QByteArray output;
    };
    // The first case leaves the long line without its end. The second ends it and follows it with
    // a late reply to the failed request.
    const Case cases[] = {
        {"without its end", flood + "\n"},
        {"with its end", flood + "\necho\necho '{\"id\":1,\"late\":true}'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the marker makes each case's first start flood. The replacement process finds
        // the marker and answers instead.
        QFile::remove(QFile::decodeName(flooded));
        ContextHelperProcess helper(script(QStringLiteral("floods"),
                                           "read request\nif [ -e '" + flooded
                                               + "' ]; then\n"
                                                 "  echo '{\"id\":2,\"answer\":7}'\nelse\n  touch '"
                                               + flooded + "'\n  " + c.output + "fi\ncat > /dev/null\n"));
        helper.start();
        const qint64 first = helper.processId();
        QElapsedTimer timer;
        timer.start();
        // The over-long line must fail the request early and leave a new helper process running in
        // place of the old one.
        EXPECT_FALSE(runTask(helper.request(ask("field"), 120s), 60s).has_value());
        EXPECT_LT(timer.elapsed(), 60000) << "failed at once, not at its deadline";
        EXPECT_TRUE(helper.isRunning());
        EXPECT_NE(helper.processId(), first);
        const std::optional<QJsonObject> reply = runTask(helper.request(ask("count"), 20s));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, (QJsonObject {{QStringLiteral("answer"), 7}}));
    }
}

TEST_F(ContextHelperProcessTest, ALongReplyWithinTheBoundComesWhole)
{
    // A reply of about three million characters, under maxReplyLine, must arrive in one piece.
    ContextHelperProcess helper(script(QStringLiteral("long"),
                                       "read request\nprintf '{\"id\":1,\"text\":\"'\n"
                                       "head -c 3000000 /dev/zero | tr '\\0' a\nprintf '\"}\\n'\n"
                                       "cat > /dev/null\n"));
    const std::optional<QJsonObject> reply = runTask(helper.request(ask("field"), 60s));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value(QStringLiteral("text")).toString(), QString(3000000, QLatin1Char('a')));
}

TEST(ContextHelper, AnswersWithoutAnAccessibilityBusAndEndsWhenItsInputCloses)
{
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The session bus points at a path that does not exist, and the accessibility bus and X
    // display are removed, so the real helper has no bus to reach.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(QUILL_CONTEXT_HELPER), {});
    ASSERT_TRUE(helper.waitForStarted(10000));
    // Sends one request as a JSON line. The reply carrying id 5 must say the helper is not ready.
    helper.write("{\"id\":5,\"op\":\"field\",\"pid\":1}\n");
    QByteArray output;
    EXPECT_TRUE(waitUntil([&] {
        output += helper.readAllStandardOutput();
        return output.contains("\"id\":5");
    }));
    EXPECT_TRUE(output.contains("{\"ready\":false}")) << output.constData();
    // Closing stdin alone must end the helper with exit code 0.
    helper.closeWriteChannel();
    EXPECT_TRUE(helper.waitForFinished(10000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
}

} // namespace
