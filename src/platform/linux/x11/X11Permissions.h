// What the X session allows: synthetic input needs XTest; shortcuts and pasting need XTest and
// XInput 2.2; the accessibility bus is on when its launcher announced it on the root window;
// whether applications join it is the bus launcher's IsEnabled on the session bus. The microphone
// is the audio input's to know: it asks the sound server on its capture thread.
#pragma once

#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "platform/linux/x11/X11Connection.h"

namespace quill {

class AudioInput;

class X11Permissions final : public Permissions
{
public:
    // The consent is kept in the store under "screen_text_consent".
    X11Permissions(X11Connection &connection, KeyValueStore &store, AudioInput &microphone);

    bool canPostSyntheticInput() override { return m_xtest; }
    bool isAccessibilityTrusted() override { return m_xtest && m_xinput22; }
    bool isAccessibilityBusEnabled() override;
    bool isAtSpiEnabled() override;
    bool enableAtSpi() override;
    QCoro::Task<bool> hasMicrophone() override;
    bool hasScreenTextConsent() override;
    void recordScreenTextConsent(bool granted) override;

private:
    X11Connection &m_connection;
    KeyValueStore &m_store;
    AudioInput &m_microphone;
    bool m_xtest = false;
    bool m_xinput22 = false;
};

} // namespace quill
