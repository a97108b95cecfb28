#include "platform/linux/x11/X11SpareKeyRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quill {

X11SpareKeyRecord::X11SpareKeyRecord(QString path)
    : m_path(std::move(path))
{
}

QString X11SpareKeyRecord::pathFor(const QString &displayName, const QString &fallbackFolder)
{
    // ":0" and "host:0.0" each get a name of their own that is a plain file name.
    QString display = displayName;
    for (QChar &character : display)
        if (!character.isLetterOrNumber())
            character = QLatin1Char('_');
    const QString name = QStringLiteral("com.quillbend.parlex.spare-keys-") + display;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QLatin1Char('/') + name;
    if (fallbackFolder.isEmpty())
        return {};
    return QDir(fallbackFolder).filePath(name);
}

std::vector<X11SpareKeyRecord::Slot> X11SpareKeyRecord::read() const
{
    std::vector<Slot> entries;
    QFile file(m_path);
    if (m_path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return entries;
    // A line a slot: keycode and two keysyms, in hexadecimal. A line that doesn't read so (a
    // record cut short) is left out: its slot is then left alone.
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine(256).simplified().split(' ');
        if (fields.size() != 3)
            continue;
        bool ok[3] = {};
        const Slot slot {fields[0].toUInt(&ok[0], 16), fields[1].toULong(&ok[1], 16), fields[2].toULong(&ok[2], 16)};
        if (ok[0] && ok[1] && ok[2] && slot.code >= 8 && slot.code <= 255 && slot.lower != 0)
            entries.push_back(slot);
    }
    return entries;
}

bool X11SpareKeyRecord::write(const std::vector<Slot> &entries) const
{
    if (m_path.isEmpty())
        return false;
    if (entries.empty())
        return QFile::remove(m_path) || !QFile::exists(m_path);
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return false;
    QByteArray text;
    for (const Slot &slot : entries)
        text += QByteArray::number(slot.code, 16) + ' ' + QByteArray::number(qulonglong(slot.lower), 16) + ' '
            + QByteArray::number(qulonglong(slot.upper), 16) + '\n';
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(text);
    return file.commit();
}

} // namespace quill
