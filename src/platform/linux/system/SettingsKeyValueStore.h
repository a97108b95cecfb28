// KeyValueStore over a QSettings INI file, by default
// $XDG_CONFIG_HOME/Quillbend/Parlex.conf.
#pragma once

#include "platform/KeyValueStore.h"

#include <QSettings>

#include <memory>

namespace quill {

class SettingsKeyValueStore final : public KeyValueStore
{
public:
    explicit SettingsKeyValueStore(const QString &filePath = defaultFilePath());

    static QString defaultFilePath();
    QString filePath() const { return m_filePath; }

    std::optional<QByteArray> value(const QString &key) const override;
    // Written to the file at once; false when the file could not be written (a read-only folder,
    // a full disk). The value is kept in memory and written with the next change that succeeds.
    bool setValue(const QString &key, const QByteArray &value) override;
    bool remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QStringList keys() const override;
    QString errorString() const override { return m_errorString; }

private:
    bool sync();

    QString m_filePath;
    std::unique_ptr<QSettings> m_settings;
    QString m_errorString;
};

} // namespace quill
