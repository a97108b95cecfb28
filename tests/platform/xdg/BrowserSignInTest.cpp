// The desktop browser sign-in and the way its callback comes back: the opener is asked with the
// address unchanged and its failure is told at once; the running executable registers itself as
// the handler of "quillbend:" addresses in a fresh profile, touching nothing else, and xdg-open
// and gio then hand such an address to the instance that listens.
#include "platform/linux/system/LocalSocketSingleInstance.h"
#include "platform/linux/xdg/DesktopBrowserSignIn.h"
#include "platform/linux/xdg/SchemeHandlerRegistration.h"

#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnvironment;
using test::waitUntil;

bool writeFile(const QString &path, const QByteArray &contents, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(contents);
    file.close();
    return !executable || file.setPermissions(file.permissions() | QFile::ExeOwner);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DesktopBrowserSignInTest, OpenerIsAskedAndItsFailureToldAtOnce)
{
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("opened"));
    const QString opener = dir.filePath(QStringLiteral("opener"));
    ASSERT_TRUE(writeFile(opener, "#!/bin/sh\nprintf '%s' \"$@\" > \"$RECORD\"\nexit \"$STATUS\"\n", true));
    ScopedEnvironment recordTo("RECORD", record.toUtf8());
    const QUrl address(QStringLiteral("https://app.example//desktop-auth?platform=macos&state=a_B-9"),
                       QUrl::StrictMode);

    struct Case
    {
        const char *status;
        bool fails;
    };
    for (const Case &c : {Case {"0", false}, Case {"3", true}, Case {"4", true}}) {
        SCOPED_TRACE(c.status);
        QFile::remove(record);
        ScopedEnvironment status("STATUS", QByteArray(c.status));
        DesktopBrowserSignIn signIn(opener, {});
        QSignalSpy failures(&signIn, &BrowserSignIn::openFailed);
        EXPECT_TRUE(signIn.open(address));
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(record) && !signIn.findChild<QProcess *>(); }, 20s));
        EXPECT_EQ(readFile(record), "https://app.example//desktop-auth?platform=macos&state=a_B-9");
        EXPECT_EQ(failures.size(), c.fails ? 1 : 0);
        if (c.fails) {
            EXPECT_EQ(failures[0][0].toUrl(), address);
        }
    }

    // An opener that isn't there, and none at all.
    DesktopBrowserSignIn missing(dir.filePath(QStringLiteral("no-such-opener")), {});
    QSignalSpy missingFailures(&missing, &BrowserSignIn::openFailed);
    missing.open(address);
    EXPECT_TRUE(waitUntil([&] { return missingFailures.size() == 1; }, 20s));
    DesktopBrowserSignIn none(QString(), {});
    EXPECT_FALSE(none.open(address));

    // Callbacks are relayed as the desktop passed them.
    QSignalSpy callbacks(&none, &BrowserSignIn::callbackReceived);
    none.deliverCallback(QStringLiteral("quillbend://auth?key=qb_1"));
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(callbacks[0][0].toString(), QStringLiteral("quillbend://auth?key=qb_1"));
}

// A user's folders of the test's own, empty: no browser, no handler, nothing installed.
class FreshProfile
{
public:
    FreshProfile()
        : m_dataHome("XDG_DATA_HOME", path("data"))
        , m_configHome("XDG_CONFIG_HOME", path("config"))
        , m_dataDirs("XDG_DATA_DIRS", path("system"))
        , m_browser("BROWSER", std::nullopt)
        , m_desktop("XDG_CURRENT_DESKTOP", std::nullopt)
    {
    }

    QByteArray path(const char *name) const { return m_root.filePath(QString::fromLatin1(name)).toUtf8(); }
    QString filePath(const QString &name) const { return m_root.filePath(name); }
    SchemeHandlerFolders folders() const { return SchemeHandlerFolders::fromEnvironment(); }
    QString userEntry() const { return filePath(QStringLiteral("data/applications/com.quillbend.parlex.desktop")); }
    QString mimeApps() const { return filePath(QStringLiteral("config/mimeapps.list")); }

private:
    QTemporaryDir m_root;
    ScopedEnvironment m_dataHome;
    ScopedEnvironment m_configHome;
    ScopedEnvironment m_dataDirs;
    ScopedEnvironment m_browser;
    ScopedEnvironment m_desktop;
};

QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(SchemeHandlerRegistrationTest, FreshProfileGetsEntryAndAssociationOnce)
{
    FreshProfile profile;
    const QString executable = profile.filePath(QStringLiteral("build/quillbend"));
    ASSERT_TRUE(writeFile(executable, "#!/bin/sh\n", true));
    // Whatever the user has chosen for other types stays exactly as it was.
    const QByteArray others = "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
                              "x-scheme-handler/quillbend=old.desktop;\n\n[Added Associations]\n"
                              "image/png=gimp.desktop;\n";
    ASSERT_TRUE(writeFile(profile.mimeApps(), others));

    EXPECT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
              SchemeHandlerRegistration::Outcome::updated);
    const QByteArray entry = readFile(profile.userEntry());
    EXPECT_TRUE(entry.contains("\nExec=" + executable.toUtf8() + " %u\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/quillbend;\n"));
    EXPECT_EQ(readFile(profile.mimeApps()),
              "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/quillbend=com.quillbend.parlex.desktop;\n\n[Added Associations]\n"
              "image/png=gimp.desktop;\n");

    // Nothing to do the second time: nothing written.
    const QDateTime written = QFileInfo(profile.userEntry()).lastModified();
    EXPECT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
              SchemeHandlerRegistration::Outcome::unchanged);
    EXPECT_EQ(QFileInfo(profile.userEntry()).lastModified(), written);

    // The desktop's own tool agrees.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
    EXPECT_EQ(run(QStringLiteral("xdg-mime"),
                  {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/quillbend")}),
              QStringLiteral("com.quillbend.parlex.desktop"));
}

TEST(SchemeHandlerRegistrationTest, EntryFollowsTheExecutable)
{
    FreshProfile profile;
    const QString installed = profile.filePath(QStringLiteral("prefix/bin/quillbend"));
    const QString build = profile.filePath(QStringLiteral("my build/quillbend"));
    ASSERT_TRUE(writeFile(installed, "#!/bin/sh\n", true));
    ASSERT_TRUE(writeFile(build, "#!/bin/sh\n", true));

    // From a build folder whose path needs quoting.
    EXPECT_EQ(SchemeHandlerRegistration::ensure(build, profile.folders()), SchemeHandlerRegistration::Outcome::updated);
    EXPECT_TRUE(readFile(profile.userEntry()).contains("\nExec=\"" + build.toUtf8() + "\" %u\n"));

    // An installed entry that runs another executable doesn't count: ours still points here.
    const QString system = profile.filePath(QStringLiteral("system/applications/com.quillbend.parlex.desktop"));
    ASSERT_TRUE(writeFile(system,
                          "[Desktop Entry]\nType=Application\nName=Q\nExec=/usr/bin/quillbend %u\n"
                          "MimeType=x-scheme-handler/quillbend;\n"));
    EXPECT_EQ(SchemeHandlerRegistration::ensure(build, profile.folders()),
              SchemeHandlerRegistration::Outcome::unchanged);

    // Run from the installed copy: the installed entry that runs it is left to do its work, and
    // ours, which would hide it, goes.
    ASSERT_TRUE(writeFile(system,
                          "[Desktop Entry]\nType=Application\nName=Q\nExec=" + installed.toUtf8()
                              + " %u\nMimeType=x-scheme-handler/quillbend;\n"));
    EXPECT_EQ(SchemeHandlerRegistration::ensure(installed, profile.folders()),
              SchemeHandlerRegistration::Outcome::updated);
    EXPECT_FALSE(QFile::exists(profile.userEntry()));
    EXPECT_TRUE(readFile(profile.mimeApps()).contains("x-scheme-handler/quillbend=com.quillbend.parlex.desktop;"));
    EXPECT_EQ(SchemeHandlerRegistration::ensure(installed, profile.folders()),
              SchemeHandlerRegistration::Outcome::unchanged);

    // Moved again: the entry comes back, pointing at the new place.
    EXPECT_EQ(SchemeHandlerRegistration::ensure(build, profile.folders()), SchemeHandlerRegistration::Outcome::updated);
    EXPECT_TRUE(readFile(profile.userEntry()).contains(build.toUtf8()));
}

TEST(SchemeHandlerRegistrationTest, ExecQuotesWhatNeedsIt)
{
    struct Case
    {
        QString executable;
        QString exec;
    };
    const Case cases[] = {
        {QStringLiteral("/usr/bin/quillbend"), QStringLiteral("/usr/bin/quillbend %u")},
        {QStringLiteral("/home/a b/quillbend"), QStringLiteral("\"/home/a b/quillbend\" %u")},
        {QStringLiteral("/x/$HOME`q`/100%/quillbend"),
         QStringLiteral("\"/x/\\\\$HOME\\\\`q\\\\`/100%%/quillbend\" %u")},
        {QStringLiteral("/x/back\\slash \"q\"/quillbend"),
         QStringLiteral("\"/x/back\\\\\\\\slash \\\\\"q\\\\\"/quillbend\" %u")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SchemeHandlerRegistration::execLine(c.executable), c.exec) << c.executable.toStdString();
}

// The desktop's openers hand a "quillbend:" address to the registered executable, which hands
// it to the instance that listens: here a stand-in for the application with a socket of its own.
TEST(SchemeHandlerRegistrationTest, OpenersReachTheRunningInstance)
{
    FreshProfile profile;
    const QString socket = profile.filePath(QStringLiteral("instance.socket"));
    const QString executable = profile.filePath(QStringLiteral("build/quillbend"));
    ASSERT_TRUE(writeFile(
        executable, "#!/bin/sh\nexec '" QUILL_SINGLE_INSTANCE_HELPER "' '" + socket.toUtf8() + "' \"$@\"\n", true));
    ASSERT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
              SchemeHandlerRegistration::Outcome::updated);

    LocalSocketSingleInstance instance(socket);
    ASSERT_TRUE(instance.listen());
    // xdg-open asks the handlers of a scheme only in a graphical session; nothing here uses it.
    ScopedEnvironment display("DISPLAY", QByteArray(":quill-none"));
    QSignalSpy received(&instance, &SingleInstance::messageReceived);
    const QString address = QStringLiteral("quillbend://auth?key=qb_handed_over1&state=s1");

    int opened = 0;
    for (const QString &opener : {QStringLiteral("xdg-open"), QStringLiteral("gio")}) {
        const QString program = QStandardPaths::findExecutable(opener);
        if (program.isEmpty())
            continue;
        SCOPED_TRACE(opener.toStdString());
        const QStringList arguments
            = opener == u"gio" ? QStringList {QStringLiteral("open"), address} : QStringList {address};
        QProcess process;
        process.start(program, arguments);
        // The opener waits for the handler, and the handler for this instance: the event loop runs.
        ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        ASSERT_TRUE(waitUntil([&] { return received.size() == opened + 1; }, 10s));
        EXPECT_EQ(received.last()[0].toString(), address);
        ++opened;
    }
    instance.stop();
    if (opened == 0)
        GTEST_SKIP() << "neither xdg-open nor gio is installed";
}

} // namespace
} // namespace quill
