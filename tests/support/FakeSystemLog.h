/*
 * Records every log write, in call order, as an Entry holding its level, subsystem, category and
 * message, so a test can inspect them.
 */
#pragma once

#include "platform/SystemLog.h"

#include <QList>

namespace quill::test {

class FakeSystemLog final : public SystemLog
{
public:
    struct Entry
    {
        Level level;
        QString subsystem;
        QString category;
        QString message;
    };

    void write(Level level, const QString &subsystem, const QString &category, const QString &message) override
    {
        entries.append({level, subsystem, category, message});
    }

    QList<Entry> entries;
};

} // namespace quill::test
