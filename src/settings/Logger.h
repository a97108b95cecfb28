// The system-log outlet that release builds keep; only the diagnostic report export uses it.
#pragma once

#include "platform/SystemLog.h"

#include <QStringList>

namespace quill {

// The application's identifier, or "com.quillbend.mac" when it has none. Worked out once.
QString logSubsystem();

namespace LogCategory {
inline const QString general = QStringLiteral("General");
inline const QString auth = QStringLiteral("Auth");
inline const QString api = QStringLiteral("API");
inline const QString hotkey = QStringLiteral("Hotkey");
inline const QString dictation = QStringLiteral("Dictation");
inline const QString transcription = QStringLiteral("Transcription");
inline const QString config = QStringLiteral("Config");
inline const QString update = QStringLiteral("Update");
inline const QString screenshot = QStringLiteral("Screenshot");
inline const QString context = QStringLiteral("Context");
QStringList all();
} // namespace LogCategory

class Logger
{
public:
    Logger(SystemLog &log, QString subsystem, QString category);

    // Subsystem logSubsystem(), category "General", over the system log; made on first use.
    static Logger &general();

    void debug(const QString &message) const { write(SystemLog::Level::Debug, message); }
    void info(const QString &message) const { write(SystemLog::Level::Info, message); }
    void notice(const QString &message) const { write(SystemLog::Level::Notice, message); }
    void error(const QString &message) const { write(SystemLog::Level::Error, message); }
    void fault(const QString &message) const { write(SystemLog::Level::Fault, message); }

    const QString &subsystem() const { return m_subsystem; }
    const QString &category() const { return m_category; }

private:
    void write(SystemLog::Level level, const QString &message) const;

    SystemLog &m_log;
    QString m_subsystem;
    QString m_category;
};

} // namespace quill
