// A keyboard hook driven by the test: it grabs what it is told (refusing what the test says
// another program holds) and reports the key transitions the test sends.
#pragma once

#include "platform/KeyboardHook.h"

namespace quill::test {

class FakeKeyboardHook final : public KeyboardHook
{
public:
    bool startResult = true;
    // Combinations "another program" holds.
    QList<KeyCombination> heldElsewhere;
    bool escapeHeldElsewhere = false;

    int startCalls = 0;
    int releaseKeyboardCalls = 0;
    bool escapeGrabbed = false;

    bool start() override
    {
        ++startCalls;
        m_running = startResult;
        return m_running;
    }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }

    QList<KeyCombination> setCombinations(const QList<KeyCombination> &combinations) override
    {
        m_combinations = combinations;
        return refused();
    }
    QList<KeyCombination> combinations() const override { return m_combinations; }

    // What a running hook actually holds.
    QList<KeyCombination> grabbed() const
    {
        QList<KeyCombination> result;
        if (!m_running)
            return result;
        for (const KeyCombination &combination : m_combinations) {
            if (!heldElsewhere.contains(combination))
                result.append(combination);
        }
        return result;
    }

    bool grabEscape() override
    {
        escapeGrabbed = m_running && !escapeHeldElsewhere;
        return escapeGrabbed;
    }
    void ungrabEscape() override { escapeGrabbed = false; }
    void releaseKeyboard() override { ++releaseKeyboardCalls; }

    // Reports a transition of a grabbed combination, as the desktop would; false (nothing
    // reported) when it isn't grabbed.
    bool send(const KeyCombination &combination, Transition transition)
    {
        if (!grabbed().contains(combination))
            return false;
        Q_EMIT combinationEvent(combination, transition);
        return true;
    }
    bool press(const KeyCombination &combination) { return send(combination, Transition::press); }
    bool repeat(const KeyCombination &combination) { return send(combination, Transition::repeat); }
    bool release(const KeyCombination &combination) { return send(combination, Transition::release); }

    // Escape goes down; false (nothing reported) unless it is grabbed.
    bool pressEscape()
    {
        if (!escapeGrabbed)
            return false;
        Q_EMIT escapePressed();
        return true;
    }

    // Another program took or gave back combinations, e.g. after a layout switch.
    void keyboardChanged() { Q_EMIT refusedCombinationsChanged(refused()); }

private:
    QList<KeyCombination> refused() const
    {
        QList<KeyCombination> result;
        if (!m_running)
            return result;
        for (const KeyCombination &combination : m_combinations) {
            if (heldElsewhere.contains(combination))
                result.append(combination);
        }
        return result;
    }

    bool m_running = false;
    QList<KeyCombination> m_combinations;
};

} // namespace quill::test
