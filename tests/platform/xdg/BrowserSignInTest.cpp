// The desktop browser sign-in and the way its callback comes back: the opener is asked with the
// address unchanged and its failure is told at once; the running executable registers itself as
// the handler of "quillbend:" addresses in a fresh profile, touching nothing else, and xdg-open
// and gio then hand such an address to the instance that listens. Every default of the scheme is
// replaced, however the list writes it; a path that would break the entry is refused; and GIO,
// the desktop's own reader, has the last word on whether the address comes back.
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

// A user's folders of the test's own, empty: no browser, no handler, nothing installed. GIO
// keeps reading the process's private home, so ensure() doesn't ask it about these.
class FreshProfile
{
public:
    FreshProfile()
        : m_reader(SchemeHandlerFolders::ofDesktopReader())
        , m_dataHome("XDG_DATA_HOME", path("data"))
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
    SchemeHandlerFolders m_reader;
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

// What GIO, the desktop's own reader, answers in a process of its own: the id of the default
// handler of our scheme, or "" for none.
QString gioDefault()
{
    QProcess gio;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    gio.setProcessEnvironment(environment);
    gio.start(QStandardPaths::findExecutable(QStringLiteral("gio")),
              {QStringLiteral("mime"), QStringLiteral("x-scheme-handler/quillbend")});
    gio.waitForFinished(30000);
    for (const QString &line : QString::fromUtf8(gio.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Default application")))
            return line.section(QLatin1String(": "), 1).trimmed();
    }
    return {};
}

TEST(SchemeHandlerRegistrationTest, EveryDefaultOfOurSchemeIsReplaced)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    struct Case
    {
        const char *name;
        QByteArray list;
        QByteArray written;
    };
    const QByteArray ours = "x-scheme-handler/quillbend=com.quillbend.parlex.desktop;\n";
    const Case cases[] = {
        {"spaces around the equals sign", "[Default Applications]\nx-scheme-handler/quillbend = other.desktop;\n",
         "[Default Applications]\n" + ours},
        {"indented", "[Default Applications]\ntext/html=b.desktop\n\t x-scheme-handler/quillbend\t=other.desktop;\n",
         "[Default Applications]\ntext/html=b.desktop\n" + ours},
        {"a second default group",
         "[Default Applications]\ntext/html=b.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n\n"
         "[Default Applications]\nx-scheme-handler/quillbend=other.desktop;\n",
         "[Default Applications]\ntext/html=b.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n\n"
         "[Default Applications]\n"
             + ours},
        // Ours, then another handler later, which would win.
        {"ours, then another",
         "[Default Applications]\n" + ours + "\n[Default Applications]\nx-scheme-handler/quillbend =other.desktop;\n",
         "[Default Applications]\n" + ours + "\n[Default Applications]\n"},
        // Only the defaults: what the user added elsewhere, and other keys, stay.
        {"other groups and keys",
         "[Added Associations]\nx-scheme-handler/quillbend=other.desktop;\n"
         "x-scheme-handler/quillbendx=other.desktop;\n",
         "[Added Associations]\nx-scheme-handler/quillbend=other.desktop;\nx-scheme-handler/quillbendx=other.desktop;\n"
         "\n[Default Applications]\n"
             + ours},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreshProfile profile;
        const QString executable = profile.filePath(QStringLiteral("build/quillbend"));
        ASSERT_TRUE(writeFile(executable, "#!/bin/sh\n", true));
        // Another handler of the scheme, which the list names.
        ASSERT_TRUE(writeFile(profile.filePath(QStringLiteral("data/applications/other.desktop")),
                              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                              "MimeType=x-scheme-handler/quillbend;\n"));
        ASSERT_TRUE(writeFile(profile.mimeApps(), c.list));
        ASSERT_EQ(gioDefault(), QStringLiteral("other.desktop"));

        EXPECT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
                  SchemeHandlerRegistration::Outcome::updated);
        EXPECT_EQ(readFile(profile.mimeApps()), c.written);
        EXPECT_EQ(gioDefault(), QStringLiteral("com.quillbend.parlex.desktop"));
        EXPECT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
                  SchemeHandlerRegistration::Outcome::unchanged);
    }
}

TEST(SchemeHandlerRegistrationTest, PathsWithControlCharactersAreRefused)
{
    FreshProfile profile;
    // A folder name that would end the Exec line and start keys of its own.
    const QString injected = QStringLiteral("Parlex-1.0\nExec=touch INJECTED\nX=");
    for (const QString &folder : {injected, QStringLiteral("a\rb"), QStringLiteral("a\tb"), QStringLiteral("a\x1b[0m"),
                                  QStringLiteral("a\u0085b"), QStringLiteral("a\u2028b"), QStringLiteral("a\x7f")}) {
        SCOPED_TRACE(folder.toStdString());
        const QString executable = profile.filePath(folder + QStringLiteral("/quillbend"));
        EXPECT_FALSE(SchemeHandlerRegistration::isUsablePath(executable));
        EXPECT_EQ(SchemeHandlerRegistration::ensure(executable, profile.folders()),
                  SchemeHandlerRegistration::Outcome::refused);
        EXPECT_FALSE(QFile::exists(profile.userEntry()));
        EXPECT_FALSE(QFile::exists(profile.mimeApps()));
    }
    for (const QString &folder :
         {QStringLiteral("my build"), QStringLiteral("100%"), QStringLiteral("Überall ✓"), QStringLiteral("a\"b'$c")})
        EXPECT_TRUE(SchemeHandlerRegistration::isUsablePath(profile.filePath(folder + QStringLiteral("/quillbend"))))
            << folder.toStdString();
    EXPECT_FALSE(SchemeHandlerRegistration::isUsablePath(QStringLiteral("quillbend")));
}

// Warnings written while it lives.
class WarningCapture
{
public:
    WarningCapture()
        : m_previous(qInstallMessageHandler(&WarningCapture::handle))
    {
        s_current = this;
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QString text() const { return m_lines.join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (s_current && type == QtWarningMsg)
            s_current->m_lines.append(message);
    }

    static inline WarningCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// In the process's private home, whose folders GIO reads: ensure() asks GIO whether the address
// really comes to the executable.
TEST(SchemeHandlerRegistrationGioTest, TheDesktopsReaderConfirmsTheHandler)
{
    const SchemeHandlerFolders folders = SchemeHandlerFolders::fromEnvironment();
    ASSERT_EQ(folders.configHome, SchemeHandlerFolders::ofDesktopReader().configHome);
    QTemporaryDir dir;
    const QString executable = dir.filePath(QStringLiteral("build/quillbend"));
    ASSERT_TRUE(writeFile(executable, "#!/bin/sh\n", true));
    WarningCapture warnings;
    EXPECT_EQ(SchemeHandlerRegistration::ensure(executable), SchemeHandlerRegistration::Outcome::updated);
    EXPECT_EQ(SchemeHandlerRegistration::handlerProblem(executable), std::nullopt);
    EXPECT_TRUE(warnings.text().isEmpty()) << warnings.text().toStdString();
}

TEST(SchemeHandlerRegistrationGioTest, AHandlerTheDesktopWontUseIsReported)
{
    const SchemeHandlerFolders folders = SchemeHandlerFolders::fromEnvironment();
    ASSERT_EQ(folders.configHome, SchemeHandlerFolders::ofDesktopReader().configHome);
    QTemporaryDir dir;
    // Quoted as desktop entries want a percent sign ("%%"), but this GIO refuses an entry with
    // "%%" in a quoted argument: the address would go nowhere.
    const QString executable = dir.filePath(QStringLiteral("100%/quillbend"));
    ASSERT_TRUE(writeFile(executable, "#!/bin/sh\n", true));
    WarningCapture warnings;
    const SchemeHandlerRegistration::Outcome outcome = SchemeHandlerRegistration::ensure(executable);
    const std::optional<QString> problem = SchemeHandlerRegistration::handlerProblem(executable);
    if (!problem)
        GTEST_SKIP() << "this GIO loads the entry";
    EXPECT_EQ(outcome, SchemeHandlerRegistration::Outcome::elsewhere);
    EXPECT_FALSE(SchemeHandlerRegistration::succeeded(outcome));
    EXPECT_EQ(SchemeHandlerRegistration::userProblem(outcome),
              QStringLiteral("your desktop opens quillbend: links with another application"));
    EXPECT_TRUE(warnings.text().contains(*problem + QStringLiteral(": the browser's sign-in can't come back")))
        << warnings.text().toStdString();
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
