// A coroutine wait that never ends early: Qt's default (coarse) timers may fire 5 % before their
// time, and the insertion waits are lower bounds other programs rely on.
#pragma once

#include <QCoro/QCoroTask>

#include <chrono>

namespace quill {

QCoro::Task<> preciseSleep(std::chrono::milliseconds delay);

} // namespace quill
