#include "platform/linux/system/SettingsKeyValueStore.h"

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
    return QString::fromLatin1(key.toUtf8().toPercentEncoding("_-."));
}

QString decodeKey(const QString &key) { return QString::fromUtf8(QByteArray::fromPercentEncoding(key.toLatin1())); }
} // namespace

SettingsKeyValueStore::SettingsKeyValueStore(const QString &filePath)
    : m_filePath(filePath)
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    const QFileInfo info(filePath);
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
    const QVariant stored = m_settings->value(encodeKey(key));
    if (!stored.isValid())
        return std::nullopt;
    return stored.toByteArray();
}

bool SettingsKeyValueStore::setValue(const QString &key, const QByteArray &value)
{
    m_settings->setValue(encodeKey(key), value);
    return sync();
}

bool SettingsKeyValueStore::remove(const QString &key)
{
    m_settings->remove(encodeKey(key));
    return sync();
}

bool SettingsKeyValueStore::contains(const QString &key) const
{
    return m_settings->contains(encodeKey(key));
}

QStringList SettingsKeyValueStore::keys() const
{
    QStringList keys;
    for (const QString &key : m_settings->allKeys())
        keys.append(decodeKey(key));
    return keys;
}

bool SettingsKeyValueStore::sync()
{
    if (m_settings->status() != QSettings::NoError) {
        // QSettings keeps its first error for good, so a later write could not tell success from
        // failure. A fresh object over the same file takes every value this one holds, those that
        // never reached the file included, and writes them all.
        auto fresh = std::make_unique<QSettings>(m_filePath, QSettings::IniFormat);
        const QStringList keys = m_settings->allKeys();
        for (const QString &key : fresh->allKeys()) {
            if (!keys.contains(key))
                fresh->remove(key);
        }
        for (const QString &key : keys)
            fresh->setValue(key, m_settings->value(key));
        m_settings = std::move(fresh);
    }
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError) {
        m_errorString = m_settings->status() == QSettings::AccessError
            ? QStringLiteral("%1 could not be written").arg(m_filePath)
            : QStringLiteral("%1 is not a settings file").arg(m_filePath);
        return false;
    }
    m_errorString.clear();
    QFile::setPermissions(m_filePath, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

} // namespace quill
