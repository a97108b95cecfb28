// Lets the caller of a streamed request end it early. Copies share one state: the caller
// keeps one copy and hands another to the request.
#pragma once

#include <functional>
#include <memory>

namespace quill {

class StreamCancellation
{
public:
    StreamCancellation();

    // Ends the request: no callback of it runs once this returns, and its task ends soon
    // after without a report. Call it on the thread that runs the request. A request handed
    // a cancelled state sends nothing.
    void cancel() const;
    bool isCancelled() const;

    // For the request: how to stop its transfer. cancel() runs it once; it must not call back
    // into the caller, since cancel() may be called from one of the request's callbacks.
    void setAbortAction(std::function<void()> action) const;
    void clearAbortAction() const;

private:
    struct State
    {
        bool cancelled = false;
        std::function<void()> abort;
    };

    std::shared_ptr<State> m_state;
};

} // namespace quill
