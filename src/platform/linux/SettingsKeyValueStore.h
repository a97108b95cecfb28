// KeyValueStore over a QSettings INI file, by default
// $XDG_CONFIG_HOME/Quillbend/Parlex.conf.
#pragma once

#include "platform/KeyValueStore.h"

#include <QSettings>

namespace quill {

// KeyValueStore backed by one QSettings INI file; reads and writes go to the file given at
// construction.
class SettingsKeyValueStore final : public KeyValueStore
{
public:
    // The default path is worked out again at each construction, so it follows the current
    // environment.
    explicit SettingsKeyValueStore(const QString &filePath = defaultFilePath());

    static QString defaultFilePath();
    QString filePath() const { return m_settings.fileName(); }

    std::optional<QByteArray> value(const QString &key) const override;
    void setValue(const QString &key, const QByteArray &value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;

private:
    // Its fileName() also answers filePath().
    mutable QSettings m_settings;
};

} // namespace quill
