// The native Wayland GTK field (helpers/WaylandTextField.cpp) on the test's compositor.
#pragma once

#include "HeadlessMutter.h"
#include "support/NativeWaylandField.h"

namespace quill::test {

class NativeTextField : public NativeWaylandField
{
public:
    bool start()
    {
        QProcessEnvironment env = compositor().environment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor().waylandDisplay());
        return NativeWaylandField::start(env, QStringLiteral(QUILL_WAYLAND_TEXT_FIELD));
    }
};

} // namespace quill::test
