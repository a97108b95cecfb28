// Stands in for the desktop when a dictation inserts a whole text: records activations and
// pastes, and answers as scripted.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QList>
#include <QStringList>

#include <functional>

namespace quill::test {

class FakeWholeTextInsertion
{
public:
    // The script.
    bool terminated = false;
    bool activationSucceeds = true;
    bool pasteSucceeds = true;
    // Runs inside the paste, before it answers.
    std::function<void()> duringPaste;
    // While set, an insertion waits for its turn (another one holds it); when the turn comes, one
    // no longer wanted puts nothing in.
    bool turnHeld = false;
    int waitingForTurn = 0;

    // What happened.
    QList<RunningApplication> activated;
    QStringList pasted;
    QList<RunningApplication> pastedInto;

    std::function<bool(const RunningApplication &)> isTerminated()
    {
        return [this](const RunningApplication &) { return terminated; };
    }
    std::function<QCoro::Task<bool>(RunningApplication)> activate()
    {
        return [this](RunningApplication app) -> QCoro::Task<bool> { return doActivate(std::move(app)); };
    }
    std::function<QCoro::Task<bool>(QString, RunningApplication)> insertText()
    {
        return [this](QString text, RunningApplication app) -> QCoro::Task<bool> {
            return doInsert(std::move(text), std::move(app));
        };
    }

    std::function<QCoro::Task<bool>(QString, RunningApplication, std::function<bool()>)> insertTextWhileWanted()
    {
        return [this](QString text, RunningApplication app, std::function<bool()> stillWanted) -> QCoro::Task<bool> {
            return doInsertWhileWanted(std::move(text), std::move(app), std::move(stillWanted));
        };
    }

private:
    QCoro::Task<bool> doInsertWhileWanted(QString text, RunningApplication app, std::function<bool()> stillWanted)
    {
        ++waitingForTurn;
        while (turnHeld)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        --waitingForTurn;
        if (stillWanted && !stillWanted())
            co_return false;
        const bool inserted = co_await doInsert(std::move(text), std::move(app));
        co_return inserted;
    }
    QCoro::Task<bool> doActivate(RunningApplication app)
    {
        activated.append(app);
        co_return activationSucceeds;
    }
    QCoro::Task<bool> doInsert(QString text, RunningApplication app)
    {
        if (duringPaste)
            duringPaste();
        if (pasteSucceeds) {
            pasted.append(text);
            pastedInto.append(app);
        }
        co_return pasteSucceeds;
    }
};

} // namespace quill::test
