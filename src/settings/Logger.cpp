/*
 * Tags each message with a fixed subsystem and category and forwards it to a SystemLog. general()
 * builds one shared logger over the system log on first call.
 */
#include "settings/Logger.h"

#include <QGuiApplication>

namespace quill {

QString logSubsystem()
{
    // The lambda runs once, under the language's thread-safe static initialization. A desktop file
    // name set after the first call is never picked up.
    static const QString subsystem = [] {
        const QString identifier = QGuiApplication::desktopFileName();
        return identifier.isEmpty() ? QStringLiteral("com.quillbend.mac") : identifier;
    }();
    return subsystem;
}

QStringList LogCategory::all()
{
    // A category added to the namespace must also be added here to be listed.
    return {general, auth, api, hotkey, dictation, transcription, config, update, screenshot, context};
}

Logger::Logger(SystemLog &log, QString subsystem, QString category)
    : m_log(log)
    , m_subsystem(std::move(subsystem))
    , m_category(std::move(category))
{
}

Logger &Logger::general()
{
    // Created on first call and kept for the program's lifetime; callers share this one instance.
    static Logger logger(SystemLog::system(), logSubsystem(), LogCategory::general);
    return logger;
}

void Logger::write(SystemLog::Level level, const QString &message) const
{
    m_log.write(level, m_subsystem, m_category, message);
}

} // namespace quill
