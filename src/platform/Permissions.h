// What the desktop lets us do. Linux grants nothing per application and nothing is ever prompted:
// each answer is whether the facility is there.
#pragma once

#include <QCoroTask>

namespace quill {

class Permissions
{
public:
    virtual ~Permissions() = default;

    // Synthetic key input is accepted (X11 with XTest): gates every posted key.
    virtual bool canPostSyntheticInput() = 0;
    // What global shortcuts and pasting need: X11 with XTest and XInput 2.2.
    virtual bool isAccessibilityTrusted() = 0;
    // The accessibility bus (AT-SPI) is on: only reading desktop context and inserting through it
    // use this, never shortcuts or pasting.
    virtual bool isAccessibilityBusEnabled() = 0;
    // Applications expose themselves on the accessibility bus (org.a11y.Status IsEnabled,
    // user-wide and lasting). Qt applications look at it only when they start.
    virtual bool isAtSpiEnabled() = 0;
    // Turns that on; true when it took. Only the screen-text consent, when the user allows.
    virtual bool enableAtSpi() = 0;
    // The sound server has an audio input device. Asked of the sound server, never on the caller's
    // thread: a server that hangs delays the answer, not the caller's event loop.
    virtual QCoro::Task<bool> hasMicrophone() = 0;
    // The user agreed to have text read from screenshots.
    virtual bool hasScreenTextConsent() = 0;
    virtual void recordScreenTextConsent(bool granted) = 0;
};

} // namespace quill
