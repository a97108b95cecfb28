// A keyboard hook of a desktop that binds shortcuts by name, as the portal does, driven by the
// test: the triggers it assigned, whether it has a dialog of its own, and its problem.
#pragma once

#include "platform/KeyboardHook.h"

#include <QMap>

namespace quill::test {

class FakeGlobalShortcutsHook final : public KeyboardHook
{
public:
    bool canConfigure = false;
    int configureCalls = 0;
    QList<NamedShortcut> asked;

    bool start() override
    {
        m_running = true;
        return true;
    }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }
    QList<KeyCombination> setCombinations(const QList<KeyCombination> &) override { return {}; }
    QList<KeyCombination> combinations() const override { return {}; }
    bool grabEscape() override { return false; }
    void ungrabEscape() override { }
    void releaseKeyboard() override { }

    bool bindsByName() const override { return true; }
    void setNamedShortcuts(const QList<NamedShortcut> &shortcuts) override { asked = shortcuts; }
    QString assignedTrigger(const QString &id) const override { return m_triggers.value(id); }
    bool canConfigureShortcuts() const override { return canConfigure; }
    bool configureShortcuts() override
    {
        ++configureCalls;
        return canConfigure;
    }
    Problem problem() const override { return m_problem; }

    // The desktop assigned (or changed) triggers, or answered with a problem.
    void assign(const QMap<QString, QString> &triggers)
    {
        m_triggers = triggers;
        Q_EMIT assignedTriggersChanged();
    }
    void setProblem(Problem problem)
    {
        m_problem = problem;
        Q_EMIT problemChanged();
    }

private:
    bool m_running = false;
    QMap<QString, QString> m_triggers;
    Problem m_problem = Problem::none;
};

} // namespace quill::test
