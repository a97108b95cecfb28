// A private, empty folder for one test, removed afterwards.
#pragma once

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quill::test {

class TemporaryDataFolder
{
public:
    TemporaryDataFolder()
        : m_dir(QDir::tempPath() + QStringLiteral("/quill-test-XXXXXX"))
    {
        EXPECT_TRUE(m_dir.isValid());
    }

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

} // namespace quill::test
