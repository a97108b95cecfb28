// The record of the spare keys we map, against what another user or program can leave in its way:
// a link at its path, another user's file, a folder in its place, a runtime folder others can
// write to, a record naming real keys. Nothing outside is overwritten, no key of the user's is
// emptied, and a display spelt three ways has one record.
#include "X11DesktopFixture.h"

#include "platform/linux/x11/X11SpareKeyRecord.h"

#include "TypingReceivers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace quill::test {
namespace {

// What a crashed run of ours leaves: alpha on both levels of a keycode the layout leaves empty.
constexpr unsigned long alpha = 0x10003b1;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

class SpareKeyRecordTest : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(folders.isValid());
        m_runtime = qgetenv("XDG_RUNTIME_DIR");
        runtime = folders.filePath(QStringLiteral("runtime"));
        data = folders.filePath(QStringLiteral("data"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        ASSERT_TRUE(QDir().mkpath(data));
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        before = keyboardMapText();
        ASSERT_FALSE(before.isEmpty());
        spare = emptyKeycode();
        ASSERT_NE(spare, 0U);
        a = XKeysymToKeycode(connection.display(), 'a');
        ASSERT_NE(a, 0U);
    }
    void TearDown() override
    {
        if (spare != 0)
            map(spare, NoSymbol);
        qputenv("XDG_RUNTIME_DIR", m_runtime);
    }

    unsigned emptyKeycode() const
    {
        Display *display = connection.display();
        int minimum = 0, maximum = 0;
        XDisplayKeycodes(display, &minimum, &maximum);
        for (int code = maximum; code >= minimum; --code) {
            int perKeycode = 0;
            KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(code), 1, &perKeycode);
            const bool empty = std::all_of(keysyms, keysyms + perKeycode, [](KeySym sym) { return sym == NoSymbol; });
            XFree(keysyms);
            if (empty)
                return unsigned(code);
        }
        return 0;
    }
    void map(unsigned code, unsigned long keysym)
    {
        KeySym symbols[2] = {KeySym(keysym), KeySym(keysym)};
        XChangeKeyboardMapping(connection.display(), int(code), keysym == NoSymbol ? 1 : 2, symbols, 1);
        XSync(connection.display(), False);
    }
    // A record as a crash leaves it, with a line that names the real key of "a" as planted.
    QByteArray crashRecord() const
    {
        return QByteArray::number(spare, 16) + ' ' + QByteArray::number(qulonglong(alpha), 16) + ' '
            + QByteArray::number(qulonglong(alpha), 16) + '\n' + QByteArray::number(a, 16) + " 61 41\n";
    }
    QString recordPath() const { return keys.recordPathFor(data); }
    // A typing that needs a spare: the record is written before it goes on.
    void typeWithSpares(XTestKeySender &sender)
    {
        sender.setRemapPause(std::chrono::milliseconds(0));
        const KeySender::Typing typing = runTask(sender.typeTextInto(std::nullopt, QStringLiteral("αβγ"), {}), 60s);
        EXPECT_EQ(typing.outcome, KeySender::ChordOutcome::posted);
    }

    QTemporaryDir folders;
    QString runtime;
    QString data;
    QByteArray before;
    unsigned spare = 0;
    unsigned a = 0;

private:
    QByteArray m_runtime;
};

TEST_F(SpareKeyRecordTest, ARecordOfOursEmptiesOnlyTheSparesItMappedNeverARealKey)
{
    const QString path = recordPath();
    ASSERT_TRUE(path.startsWith(runtime + QLatin1Char('/'))) << path.toStdString();
    ASSERT_TRUE(writeFile(path, crashRecord()));
    map(spare, alpha);
    XTestKeySender next(connection);
    next.keepMapRecord(path);
    EXPECT_EQ(keyboardMapText(), before);
    EXPECT_FALSE(QFile::exists(path));
}

// What holds the record's name, or where the runtime folder is: no record of ours is read there,
// and nothing there is written over or removed.
enum class InTheWay { link, anotherUsersFile, folder, worldWritableRuntime };

std::string nameOf(InTheWay place)
{
    static const char *const names[] = {"Link", "AnotherUsersFile", "Folder", "WorldWritableRuntime"};
    return names[int(place)];
}

class RecordInTheWayTest : public SpareKeyRecordTest, public ::testing::WithParamInterface<InTheWay>
{
};

TEST_P(RecordInTheWayTest, NothingIsReadOrOverwrittenAndTheKeysAreTheUsers)
{
    QString path = recordPath();
    const QString elsewhere = folders.filePath(QStringLiteral("elsewhere"));
    const QByteArray planted = crashRecord();
    ASSERT_TRUE(writeFile(elsewhere, planted));
    // The file whose content must stay as it is.
    QString plantedAt = path;
    switch (GetParam()) {
    case InTheWay::link:
        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(path).constData()), 0);
        plantedAt = elsewhere;
        break;
    case InTheWay::anotherUsersFile:
        ASSERT_TRUE(writeFile(path, planted));
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        break;
    case InTheWay::folder:
        ASSERT_TRUE(QDir().mkpath(path));
        plantedAt = elsewhere;
        break;
    case InTheWay::worldWritableRuntime:
        ASSERT_TRUE(writeFile(path, planted));
        ::chmod(QFile::encodeName(runtime).constData(), 01777);
        // The record moves to a folder of the user's own in the data folder.
        path = recordPath();
        ASSERT_FALSE(path.isEmpty());
        EXPECT_FALSE(path.startsWith(runtime));
        EXPECT_TRUE(X11SpareKeyRecord::isPrivateFolder(QFileInfo(path).path()));
        break;
    }
    map(spare, alpha);
    const QByteArray mappedBefore = keyboardMapText();

    XTestKeySender next(connection);
    next.keepMapRecord(path);
    // Not ours to read: the spare stays as it is, and the real key of "a" too.
    EXPECT_EQ(keyboardMapText(), mappedBefore);
    map(spare, NoSymbol);
    typeWithSpares(next);
    next.giveBackSpares();
    EXPECT_EQ(keyboardMapText(), before);
    EXPECT_EQ(readAll(plantedAt), planted);
    if (GetParam() == InTheWay::link) {
        EXPECT_TRUE(QFileInfo(path).isSymLink());
    }
    if (GetParam() == InTheWay::folder) {
        EXPECT_TRUE(QFileInfo(path).isDir());
    }
}

INSTANTIATE_TEST_SUITE_P(Places, RecordInTheWayTest,
                         ::testing::Values(InTheWay::link, InTheWay::anotherUsersFile, InTheWay::folder,
                                           InTheWay::worldWritableRuntime),
                         [](const ::testing::TestParamInfo<InTheWay> &param) { return nameOf(param.param); });

TEST_F(SpareKeyRecordTest, OneDisplaySpeltThreeWaysHasOneRecordAndATcpDisplayNone)
{
    const std::optional<int> number = X11SpareKeyRecord::localDisplayNumber(x11Display().displayName());
    ASSERT_TRUE(number.has_value()) << x11Display().displayName().toStdString();
    const QString n = QString::number(*number);
    const QString colon = X11SpareKeyRecord::pathFor(QLatin1Char(':') + n, data);
    EXPECT_FALSE(colon.isEmpty());
    EXPECT_EQ(X11SpareKeyRecord::pathFor(QLatin1Char(':') + n + QStringLiteral(".0"), data), colon);
    EXPECT_EQ(X11SpareKeyRecord::pathFor(QStringLiteral("unix:") + n, data), colon);
    EXPECT_EQ(recordPath(), colon);
    // Over TCP, on localhost too: an SSH session's forwarded display is spelt so.
    EXPECT_EQ(X11SpareKeyRecord::pathFor(QStringLiteral("localhost:") + n, data), QString());
    EXPECT_EQ(X11SpareKeyRecord::pathFor(QStringLiteral("otherhost:") + n + QStringLiteral(".0"), data), QString());

    // A crash's record under one spelling is the one the next start under another reads.
    ASSERT_TRUE(
        writeFile(X11SpareKeyRecord::pathFor(QStringLiteral("unix:") + n + QStringLiteral(".0"), data), crashRecord()));
    map(spare, alpha);
    XTestKeySender next(connection);
    next.keepMapRecord(X11SpareKeyRecord::pathFor(QLatin1Char(':') + n, data));
    EXPECT_EQ(keyboardMapText(), before);
    EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList());
}

TEST_F(SpareKeyRecordTest, WithoutAFolderOfTheUsersOwnNothingIsRecordedAndTheSparesComeBackAtTheEnd)
{
    ::chmod(QFile::encodeName(runtime).constData(), 0777);
    EXPECT_EQ(X11SpareKeyRecord::pathFor(x11Display().displayName(), QString()), QString());
    XTestKeySender sender(connection);
    sender.keepMapRecord(X11SpareKeyRecord::pathFor(x11Display().displayName(), QString()));
    typeWithSpares(sender);
    EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
    EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList());
}

} // namespace
} // namespace quill::test
