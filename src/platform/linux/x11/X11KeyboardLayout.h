// The key names of physical keys on X11: the keysyms the server maps to a keycode now, asked
// afresh each time, so a layout switch counts at once.
#pragma once

#include "platform/KeyboardLayout.h"

namespace quill {

class X11Connection;

class X11KeyboardLayout final : public KeyboardLayout
{
public:
    // connection: outlives this object; used on its thread only.
    explicit X11KeyboardLayout(X11Connection &connection);

    std::optional<QString> keyName(quint32 nativeScanCode) const override;

private:
    X11Connection &m_connection;
};

} // namespace quill
