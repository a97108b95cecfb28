#pragma once

#include <stdexcept>

namespace quill {

// Thrown by work that was abandoned on purpose (a cancelled streaming session), so callers can
// tell it from a failure.
class CancellationError : public std::runtime_error
{
public:
    CancellationError()
        : std::runtime_error("cancelled")
    {
    }
};

} // namespace quill
