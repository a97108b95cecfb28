/*
 * Stores byte values under string keys in one INI file through QSettings, percent-encoding each
 * key first so every public method addresses the same stored entry. The constructor creates the
 * file's folder and limits it to its owner. Each write or removal is synced to disk at once, and a
 * write also limits the file to owner read and write.
 */
#include "platform/linux/SettingsKeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace quill {

namespace {
// QSettings treats "/" as a group separator and some characters specially in INI keys;
// keys of ours are plain identifiers, but keep arbitrary ones round-tripping.
QString encodeKey(const QString &key)
{
    // Turns each UTF-8 byte other than letters, digits, '_', '-', '.' and '~' into %XX, so "a/b"
    // is stored as "a%2Fb" rather than as key "b" in group "a".
    return QString::fromLatin1(key.toUtf8().toPercentEncoding("_-."));
}
} // namespace

SettingsKeyValueStore::SettingsKeyValueStore(const QString &filePath)
    : m_settings(filePath, QSettings::IniFormat)
{
    const QFileInfo info(filePath);
    // QSettings writes nothing until the first sync, so creating the folder after the member was
    // built is still in time.
    QDir().mkpath(info.absolutePath());
    QFile::setPermissions(info.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString SettingsKeyValueStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Quillbend/Parlex.conf");
}

std::optional<QByteArray> SettingsKeyValueStore::value(const QString &key) const
{
    const QVariant stored = m_settings.value(encodeKey(key));
    // An invalid variant means the key is absent, which is told apart from a stored empty value.
    if (!stored.isValid())
        return std::nullopt;
    return stored.toByteArray();
}

void SettingsKeyValueStore::setValue(const QString &key, const QByteArray &value)
{
    m_settings.setValue(encodeKey(key), value);
    m_settings.sync();
    // Set after sync because the file may only come into being on that first write.
    QFile::setPermissions(m_settings.fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

void SettingsKeyValueStore::remove(const QString &key)
{
    m_settings.remove(encodeKey(key));
    m_settings.sync();
}

bool SettingsKeyValueStore::contains(const QString &key) const
{
    return m_settings.contains(encodeKey(key));
}

} // namespace quill
