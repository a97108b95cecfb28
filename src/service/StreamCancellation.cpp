#include "service/StreamCancellation.h"

#include <utility>

namespace quill {

StreamCancellation::StreamCancellation()
    : m_state(std::make_shared<State>())
{
}

void StreamCancellation::cancel() const
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // Taken out first: the action may end the request, which clears it.
    const std::function<void()> abort = std::exchange(m_state->abort, {});
    if (abort)
        abort();
}

bool StreamCancellation::isCancelled() const { return m_state->cancelled; }

void StreamCancellation::setAbortAction(std::function<void()> action) const { m_state->abort = std::move(action); }

void StreamCancellation::clearAbortAction() const { m_state->abort = {}; }

} // namespace quill
