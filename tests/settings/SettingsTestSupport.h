// Small helpers shared by the settings tests: raw file access around the stores, and snippets
// made in one line.
#pragma once

#include "settings/Snippet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quill::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts bytes in place behind a store's back.
inline void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

// The names beside path that begin with path's name and suffix (".tmp" for temporary siblings,
// ".bad-" for set-aside copies), sorted.
inline QStringList siblings(const QString &path, const QString &suffix)
{
    const QFileInfo info(path);
    QStringList names = QDir(info.absolutePath())
                            .entryList({info.fileName() + suffix + QLatin1Char('*')},
                                       QDir::Files | QDir::Dirs | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                       QDir::Name);
    return names;
}

// A snippet with a fresh identifier and a fixed creation time.
inline Snippet snippet(const QString &trigger, const QString &content, bool enabled = true)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return Snippet {QUuid::createUuid(), trigger, content, enabled, time, time};
}

} // namespace quill::test
