/*
 * A login item the test controls: it counts every write and holds the enabled state, and while
 * failWrites is set it refuses writes, keeping the state and reporting "refused".
 */
#pragma once

#include "platform/LoginItem.h"

namespace quill::test {

class FakeLoginItem final : public LoginItem
{
public:
    bool enabled = false;
    bool failWrites = false;
    int writes = 0;

    bool isEnabled() const override { return enabled; }
    bool setEnabled(bool value, QString *error = nullptr) override
    {
        ++writes;
        if (failWrites) {
            if (error)
                *error = QStringLiteral("refused");
            return false;
        }
        enabled = value;
        return true;
    }
};

} // namespace quill::test
