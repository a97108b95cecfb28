// Launch at login through the XDG autostart folder: an entry there starts the application when
// the desktop session begins, unless the entry hides itself.
#pragma once

#include "platform/LoginItem.h"

namespace quill {

class XdgAutostartLoginItem final : public LoginItem
{
public:
    // autostartFolder: $XDG_CONFIG_HOME/autostart by default. executable: the absolute path the
    // entry starts, by default the running executable's, never taken from the environment.
    explicit XdgAutostartLoginItem(QString autostartFolder = defaultAutostartFolder(), QString executable = {});

    static QString defaultAutostartFolder();
    static inline const QString entryName = QStringLiteral("com.quillbend.parlex.desktop");

    QString entryPath() const;

    bool isEnabled() const override;
    bool setEnabled(bool enabled, QString *error = nullptr) override;

    // The Exec value that starts exactly this program, quoted and escaped as desktop entries
    // require (a path may hold spaces, quotes, backslashes or a percent sign).
    static QString execValue(const QString &executable);

private:
    QString m_folder;
    QString m_executable;
};

} // namespace quill
