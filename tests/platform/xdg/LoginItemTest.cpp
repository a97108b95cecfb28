// Launch at login through the XDG autostart folder: what counts as on, and an entry that
// starts exactly this program, whatever its path holds.
#include "platform/linux/xdg/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <glib.h>
#include <gtest/gtest.h>

namespace quill {
namespace {

// Each test gets a fresh temporary home. The autostart folder beneath it does not exist until
// writeEntry or setEnabled creates it.
class LoginItemTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    QString folder() const { return m_home.filePath(QStringLiteral("config/autostart")); }

    // Writes under XdgAutostartLoginItem::entryName, the same file the item reads and writes, so
    // it can stand in for what the user or another tool left there.
    void writeEntry(const QByteArray &contents)
    {
        ASSERT_TRUE(QDir().mkpath(folder()));
        QFile file(QDir(folder()).filePath(XdgAutostartLoginItem::entryName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    QTemporaryDir m_home;
};

TEST_F(LoginItemTest, EntryCountsAsOnUnlessItHidesItself)
{
    struct Case
    {
        const char *name;
        QByteArray contents; // empty: no entry
        bool enabled;
    };
    // Hidden is compared ignoring case ("True" hides too). X-GNOME-Autostart-enabled=false turns
    // the entry off. A Hidden key in another group is ignored.
    const Case cases[] = {
        {"no entry", {}, false},
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"hidden, capitals", "[Desktop Entry]\nHidden=True\n", false},
        {"gnome switch off", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"gnome switch on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"key of another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's entry; when there is no file, the failed remove is harmless.
        QFile::remove(QDir(folder()).filePath(XdgAutostartLoginItem::entryName));
        if (!c.contents.isEmpty())
            writeEntry(c.contents);
        EXPECT_EQ(XdgAutostartLoginItem(folder(), QStringLiteral("/usr/bin/quillbend")).isEnabled(), c.enabled);
    }
}

// What a desktop session would run for the entry, read back with GLib's own parsers.
QStringList commandOf(const QString &entryPath)
{
    // Reads Exec the way a session would: GKeyFile undoes the key-file escapes, %% is turned into
    // %, and g_shell_parse_argv splits the value into words. Returns an empty list if loading or
    // parsing fails, which then fails the comparison.
    GKeyFile *keys = g_key_file_new();
    QStringList argv;
    if (g_key_file_load_from_file(keys, entryPath.toLocal8Bit().constData(), G_KEY_FILE_NONE, nullptr)) {
        gchar *exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        // %% is the one field code in our value.
        const QString value = QString::fromUtf8(exec).replace(QStringLiteral("%%"), QStringLiteral("%"));
        g_free(exec);
        gint argc = 0;
        gchar **parsed = nullptr;
        if (g_shell_parse_argv(value.toUtf8().constData(), &argc, &parsed, nullptr)) {
            for (gint i = 0; i < argc; ++i)
                argv << QString::fromUtf8(parsed[i]);
            g_strfreev(parsed);
        }
    }
    g_key_file_free(keys);
    return argv;
}

TEST_F(LoginItemTest, SwitchingOnWritesAnEntryThatStartsThisProgram)
{
    // The second path has a space, double quotes, $, backticks, a backslash and %, each of which
    // needs escaping somewhere along the way. The round trip must still give back the path as
    // exactly one argument.
    const QString paths[] = {
        QStringLiteral("/usr/bin/quillbend"),
        QStringLiteral("/home/a user/My \"Apps\"/quill$bend`x`\\bin/100% parlex"),
    };
    for (const QString &executable : paths) {
        SCOPED_TRACE(executable.toStdString());
        XdgAutostartLoginItem item(folder(), executable);
        ASSERT_TRUE(item.setEnabled(true));
        EXPECT_TRUE(item.isEnabled());
        EXPECT_EQ(commandOf(item.entryPath()), QStringList {executable});

        // Switching on over an entry the user hid turns it on again.
        writeEntry("[Desktop Entry]\nExec=old\nHidden=true\n");
        EXPECT_FALSE(item.isEnabled());
        ASSERT_TRUE(item.setEnabled(true));
        EXPECT_TRUE(item.isEnabled());

        ASSERT_TRUE(item.setEnabled(false));
        EXPECT_FALSE(QFile::exists(item.entryPath()));
        EXPECT_FALSE(item.isEnabled());
        // Switching off when there is no entry still reports success.
        EXPECT_TRUE(item.setEnabled(false)) << "already off";
    }
}

TEST_F(LoginItemTest, FolderThatCannotBeMadeIsReported)
{
    // A file where the autostart folder should be.
    QFile blocker(m_home.filePath(QStringLiteral("config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    XdgAutostartLoginItem item(folder(), QStringLiteral("/usr/bin/quillbend"));
    QString error;
    EXPECT_FALSE(item.setEnabled(true, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(LoginItemTest, DefaultsToTheRunningExecutableInTheConfigFolder)
{
    XdgAutostartLoginItem item;
    // With no arguments, the entry path is built from the autostart folder under the config folder
    // and the fixed entry name.
    EXPECT_TRUE(item.entryPath().endsWith(QStringLiteral("/autostart/com.quillbend.parlex.desktop")));
    EXPECT_TRUE(item.entryPath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
}

} // namespace
} // namespace quill
