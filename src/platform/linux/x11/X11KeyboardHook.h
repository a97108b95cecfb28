// Global shortcuts on X11: passive key grabs on the root window of a connection of our own,
// with the release of a held shortcut watched through XInput 2.2 raw key events. Once a shortcut
// (or the Escape grab) fires, the keyboard stays ours until its key and modifiers are up, unless
// releaseKeyboard() gives it back first, and the server's repeats of the shortcut's key stay ours
// while it is held, whatever modifiers are up by then; rxvt-unicode in front is made to end the symbol entry
// that the shortcut's Ctrl and Shift begin in it. A combination another program holds is tried
// again every 5 s until it is ours; with none refused, nothing wakes the hook.
#pragma once

#include "platform/KeyboardHook.h"

#include <memory>

namespace quill {

class X11KeyboardHook final : public KeyboardHook
{
    Q_OBJECT

public:
    // An empty display name means $DISPLAY.
    explicit X11KeyboardHook(QString displayName = {}, QObject *parent = nullptr);
    ~X11KeyboardHook() override;

    // False without an X11 display that offers XKB and XInput 2.2.
    bool start() override;
    void stop() override;
    bool isRunning() const override;

    QList<KeyCombination> setCombinations(const QList<KeyCombination> &combinations) override;
    QList<KeyCombination> combinations() const override;

    bool grabEscape() override;
    void ungrabEscape() override;

    void releaseKeyboard() override;

private:
    struct Private;

    void processEvents();
    void scheduleProcessEvents();
    void retryRefused();

    std::unique_ptr<Private> d;
};

} // namespace quill
