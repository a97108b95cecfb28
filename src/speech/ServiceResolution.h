// What service resolution answers: the service to use, and whether it stands in for another.
#pragma once

#include "speech/TranscriptionService.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace quill {

struct ServiceResolution
{
    // Owned by the caller, except the shared on-device service, which nobody deletes: its pointer
    // owns nothing, so keep it as it is (a weak_ptr made from it is expired from the start).
    std::shared_ptr<TranscriptionService> service;
    bool isFallback = false;
    // For a fallback: why the service asked for can't be used, and the name of the one used.
    std::optional<QString> fallbackReason;
    std::optional<QString> fallbackServiceName;
};

// Returned, not thrown; it has no text for the user of its own.
struct ServiceResolutionError
{
    enum class Kind { serviceNotReady };

    Kind kind = Kind::serviceNotReady;
    QString message;

    static ServiceResolutionError serviceNotReady(QString message)
    {
        return {Kind::serviceNotReady, std::move(message)};
    }
    bool operator==(const ServiceResolutionError &) const = default;
};

using ServiceResolutionResult = std::variant<ServiceResolution, ServiceResolutionError>;

} // namespace quill
