// What our own connections to the sound server share: each drives a libpulse main loop of its own on
// the thread that owns it, and never waits on the server longer than answerDeadline at a time.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>

namespace quill::pulse {

// A sound server that takes longer than this to answer counts as gone.
inline constexpr std::chrono::milliseconds answerDeadline {5000};

// Runs the loop until done() holds; false when the deadline passed or the loop failed first.
template<typename Predicate> bool runUntil(pa_mainloop *loop, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + answerDeadline;
    while (!done()) {
        const auto left
            = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop, int(left.count())) < 0 || pa_mainloop_poll(loop) < 0
            || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

// Connects the context and waits until it is ready or has failed; whether it is ready. Never starts
// a sound server: that is the desktop session's business.
inline bool connectContext(pa_mainloop *loop, pa_context *context)
{
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    runUntil(loop, [context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return pa_context_get_state(context) == PA_CONTEXT_READY;
}

} // namespace quill::pulse
