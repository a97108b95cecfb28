// Linux has no activation policy: "regular and activate" brings a window forward and gives it
// the focus, "accessory" leaves the application in the tray. Kept as a value so the shell's
// switching can be observed.
#pragma once

class QWidget;

namespace quill {

class ActivationPolicy
{
public:
    enum class Mode { accessory, regular };

    Mode mode() const { return m_mode; }
    // Shows, raises and activates the window (when given) and records the regular mode.
    void activate(QWidget *window);
    void setAccessory() { m_mode = Mode::accessory; }

private:
    Mode m_mode = Mode::accessory;
};

} // namespace quill
