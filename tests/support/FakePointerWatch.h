// A pointer watch a test presses through; presses while disarmed are dropped, as on a desktop.
#pragma once

#include "platform/PointerWatch.h"

namespace quill::test {

class FakePointerWatch final : public PointerWatch
{
public:
    bool available = true;
    int arms = 0;

    bool arm() override
    {
        if (!available)
            return false;
        ++arms;
        m_armed = true;
        return true;
    }
    void disarm() override { m_armed = false; }
    bool isArmed() const override { return m_armed; }

    void press(QPoint position)
    {
        if (m_armed)
            Q_EMIT buttonPressed(position);
    }

private:
    bool m_armed = false;
};

} // namespace quill::test
