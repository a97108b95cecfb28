// The installed applications over folders of fixture desktop entries: names for the locale,
// the format's escapes, ids from sub-folders, the first of two same ids, hidden and NoDisplay
// entries, an oversized file, and an entry added before a rescan.
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "platform/linux/xdg/DesktopInstalledApplications.h"

#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::TemporaryDataFolder;

// Joins folder and relativePath and creates any missing parent folders first, so ids that come
// from sub-folders, such as kde/org.example.Sub.desktop, can be written. ASSERT_TRUE in a void
// helper returns only from the helper, so a failed open lets the calling test go on. The QFile
// closes, and flushes the body, when it goes out of scope, before any index reads the file.
void writeEntry(const QString &folder, const QString &relativePath, const QByteArray &body)
{
    const QString path = folder + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
}

// Builds the smallest entry that gets listed; extra goes after the Name line and must end with its
// own newline, as in "Hidden=true\n".
QByteArray application(const QByteArray &name, const QByteArray &extra = {})
{
    return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + extra;
}

// Keeps the list's order, so comparing the result against a QStringList checks the ordering as
// well as the members.
QStringList idsOf(const QList<InstalledApplication> &applications)
{
    QStringList ids;
    for (const InstalledApplication &app : applications)
        ids << app.id;
    return ids;
}

TEST(InstalledApplicationsTest, NamesFollowTheLocaleFromMostToLeastSpecific)
{
    TemporaryDataFolder folder;
    writeEntry(folder.path(), QStringLiteral("org.example.Names.desktop"),
               "[Desktop Entry]\nType=Application\nName=Plain\nName[sr]=Serbian\nName[sr@latin]=Serbian Latin\n"
               "Name[sr_RS]=Serbian Serbia\nName[sr_RS@latin]=Serbian Serbia Latin\nName[de]=Deutsch\n");
    struct Case
    {
        const char *locale;
        const char *name;
    };
    // Traced through the expectations: "sr_RS.UTF-8@latin" ignores the .UTF-8 part and matches
    // sr_RS@latin first. "sr_ME@latin" has no sr_ME keys, so it falls back to sr@latin. "de_AT"
    // falls back to de. fr, C and an empty locale have no key, so they get the plain Name.
    const Case cases[] = {
        {"sr_RS.UTF-8@latin", "Serbian Serbia Latin"},
        {"sr_RS.UTF-8", "Serbian Serbia"},
        {"sr_ME@latin", "Serbian Latin"},
        {"sr_ME", "Serbian"},
        {"de_AT.UTF-8", "Deutsch"},
        {"fr_FR.UTF-8", "Plain"},
        {"C", "Plain"},
        {"", "Plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        // The locale is a constructor argument, so each case needs a fresh index and application
        // list.
        DesktopEntryIndex index({folder.path()}, QString::fromUtf8(c.locale));
        DesktopInstalledApplications applications(index);
        const auto found = applications.application(QStringLiteral("org.example.Names"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, QString::fromUtf8(c.name));
    }
}

TEST(InstalledApplicationsTest, ReadsOnlyTheEntryGroupWithItsEscapes)
{
    TemporaryDataFolder folder;
    writeEntry(folder.path(), QStringLiteral("escapes.desktop"),
               "# a comment\n[Desktop Entry]\nType = Application\nName=Tab\\there\\sand\\\\back\\q\n"
               "Icon=/opt/icons/My\\sIcon.png\nExec=rm -rf ~\n"
               "[Desktop Action new]\nName=Not this\nIcon=no-this\nNoDisplay=true\n");
    DesktopEntryIndex index({folder.path()}, QStringLiteral("C"));
    DesktopInstalledApplications applications(index);
    const QList<InstalledApplication> listed = applications.applications();
    ASSERT_EQ(listed.size(), 1);
    // Compares the whole record in aggregate order (id, name, icon); the id is the file name
    // without .desktop.
    EXPECT_EQ(listed.at(0), (InstalledApplication {QStringLiteral("escapes"), QStringLiteral("Tab\there and\\back\\q"),
                                                   QStringLiteral("/opt/icons/My Icon.png")}));
}

TEST(InstalledApplicationsTest, WhichEntriesAreListedAndWhichAreFound)
{
    TemporaryDataFolder first;
    TemporaryDataFolder second;
    // The id joins the sub-folder and the file name with '-': kde/org.example.Sub.desktop gives
    // kde-org.example.Sub.
    writeEntry(first.path(), QStringLiteral("kde/org.example.Sub.desktop"), application("Sub Folder"));
    writeEntry(first.path(), QStringLiteral("org.example.Twice.desktop"), application("First Twice"));
    writeEntry(second.path(), QStringLiteral("org.example.Twice.desktop"), application("Second Twice"));
    writeEntry(first.path(), QStringLiteral("org.example.Gone.desktop"), application("Gone", "Hidden=true\n"));
    writeEntry(second.path(), QStringLiteral("org.example.Gone.desktop"), application("Gone Again"));
    writeEntry(first.path(), QStringLiteral("org.example.Helper.desktop"), application("Helper", "NoDisplay=true\n"));
    writeEntry(first.path(), QStringLiteral("org.example.Link.desktop"),
               "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://example.com\n");
    writeEntry(first.path(), QStringLiteral("org.example.NoGroup.desktop"), "Type=Application\nName=No Group\n");
    // A Comment of maxFileSize bytes alone makes the file larger than the limit, so the whole
    // entry is dropped.
    writeEntry(first.path(), QStringLiteral("org.example.Huge.desktop"),
               application("Huge", "Comment=" + QByteArray(DesktopEntryIndex::maxFileSize, 'x') + "\n"));
    // Only files ending in .desktop count, whatever they contain.
    writeEntry(first.path(), QStringLiteral("notes.txt"), application("Not an entry"));
    DesktopEntryIndex index({first.path(), second.path()}, QStringLiteral("C"));
    DesktopInstalledApplications applications(index);

    // Twice comes before Sub because the list is sorted by name: "First Twice" before "Sub
    // Folder". Gone, Helper, Link, NoGroup, Huge and notes.txt are all left out.
    EXPECT_EQ(idsOf(applications.applications()),
              (QStringList {"org.example.Twice", "kde-org.example.Sub"}));
    // Of the two entries with the same id, the one in the first folder wins.
    EXPECT_EQ(applications.applications().at(0).name, QStringLiteral("First Twice"));

    struct Lookup
    {
        const char *id;
        std::optional<const char *> name;
    };
    // A name of nullopt means the lookup must find nothing. Gone's Hidden entry in the first
    // folder also hides the plain entry with the same id in the second folder.
    const Lookup lookups[] = {
        {"kde-org.example.Sub", "Sub Folder"},
        {"org.example.Twice", "First Twice"},
        {"org.example.Gone", std::nullopt}, // hidden, and shadowing the later one
        {"org.example.Helper", "Helper"}, // not listed, but found
        {"org.example.Link", std::nullopt},
        {"org.example.NoGroup", std::nullopt},
        {"org.example.Huge", std::nullopt},
        {"org.example.Missing", std::nullopt},
    };
    for (const Lookup &lookup : lookups) {
        SCOPED_TRACE(lookup.id);
        const auto found = applications.application(QString::fromUtf8(lookup.id));
        // ASSERT rather than EXPECT, so a lookup that finds something unexpected ends the test
        // before *lookup.name is read from an empty optional.
        ASSERT_EQ(found.has_value(), lookup.name.has_value());
        if (found) {
            EXPECT_EQ(found->name, QString::fromUtf8(*lookup.name));
        }
    }
}

TEST(InstalledApplicationsTest, ARefreshSeesWhatWasInstalledAndRemovedSince)
{
    TemporaryDataFolder folder;
    writeEntry(folder.path(), QStringLiteral("org.example.Old.desktop"), application("Old", "StartupWMClass=OldOne\n"));
    DesktopEntryIndex index({folder.path()}, QStringLiteral("C"));
    DesktopInstalledApplications applications(index);
    EXPECT_EQ(idsOf(applications.applications()), QStringList {"org.example.Old"});
    // No entry claims NewOne yet, so there is nothing for the later check to find by mistake.
    EXPECT_FALSE(index.entryForWindowClass(QStringLiteral("newone"), QStringLiteral("NewOne")));

    writeEntry(folder.path(), QStringLiteral("org.example.New.desktop"), application("New", "StartupWMClass=NewOne\n"));
    ASSERT_TRUE(QFile::remove(folder.filePath(QStringLiteral("org.example.Old.desktop"))));
    // The folders were scanned once, when the applications were first asked for; files added or
    // removed afterwards go unseen until refresh.
    EXPECT_EQ(idsOf(applications.applications()), QStringList {"org.example.Old"}) << "scanned once until asked";

    // After refresh, the same index object, queried directly below, also sees the new entry, so a
    // refresh updates both views.
    applications.refresh();
    EXPECT_EQ(idsOf(applications.applications()), QStringList {"org.example.New"});
    EXPECT_FALSE(applications.application(QStringLiteral("org.example.Old")));
    // The workspace's window-class lookups see it too.
    const auto claimed = index.entryForWindowClass(QStringLiteral("newone"), QStringLiteral("NewOne"));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, QStringLiteral("org.example.New"));
}

TEST(InstalledApplicationsTest, ListedByNameIgnoringCase)
{
    TemporaryDataFolder folder;
    writeEntry(folder.path(), QStringLiteral("c.desktop"), application("beta"));
    writeEntry(folder.path(), QStringLiteral("a.desktop"), application("Gamma"));
    writeEntry(folder.path(), QStringLiteral("b.desktop"), application("Alpha"));
    // No Name key at all; the entry is listed under its id, d.
    writeEntry(folder.path(), QStringLiteral("d.desktop"), "[Desktop Entry]\nType=Application\n");
    DesktopEntryIndex index({folder.path()}, QStringLiteral("C"));
    DesktopInstalledApplications applications(index);
    QStringList names;
    for (const InstalledApplication &app : applications.applications())
        names << app.name;
    // An entry without a name is listed under its id.
    EXPECT_EQ(names, (QStringList {"Alpha", "beta", "d", "Gamma"}));
}

} // namespace
} // namespace quill
