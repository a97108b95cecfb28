// Pointer presses on X11: XInput 2.2 raw button presses on the root window of a connection of
// our own, the position read with XQueryPointer. Raw events come without any grab.
#pragma once

#include "platform/PointerWatch.h"

#include <QString>

#include <memory>

namespace quill {

class X11PointerWatch final : public PointerWatch
{
    Q_OBJECT

public:
    // An empty display name means $DISPLAY.
    explicit X11PointerWatch(QString displayName = {}, QObject *parent = nullptr);
    ~X11PointerWatch() override;

    bool arm() override;
    void disarm() override;
    bool isArmed() const override;

private:
    struct Private;
    void processEvents();
    std::unique_ptr<Private> d;
};

} // namespace quill
