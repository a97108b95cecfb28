// What service resolution answers: the service to use, and whether it stands in for another.
#pragma once

#include "speech/TranscriptionService.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace quill {

// A transcription service as the factory hands it out. One made for the caller is owned by the
// handle (and its copies); the application's shared on-device service, which outlives every
// dictation, is only referred to. Nothing pretends to own it: there is no shared_ptr to take a
// weak_ptr from that would be expired from the start.
class TranscriptionServiceHandle
{
public:
    TranscriptionServiceHandle() = default;
    explicit TranscriptionServiceHandle(std::shared_ptr<TranscriptionService> owned)
        : m_owned(std::move(owned)), m_service(m_owned.get())
    {
    }
    static TranscriptionServiceHandle refer(TranscriptionService &shared)
    {
        TranscriptionServiceHandle handle;
        handle.m_service = &shared;
        return handle;
    }

    TranscriptionService *get() const { return m_service; }
    TranscriptionService &operator*() const { return *m_service; }
    TranscriptionService *operator->() const { return m_service; }
    explicit operator bool() const { return m_service != nullptr; }
    // The owner of a service made for the caller; none for the shared service.
    const std::shared_ptr<TranscriptionService> &owner() const { return m_owned; }
    bool isShared() const { return m_service && !m_owned; }
    bool operator==(const TranscriptionServiceHandle &other) const { return m_service == other.m_service; }

private:
    std::shared_ptr<TranscriptionService> m_owned;
    TranscriptionService *m_service = nullptr;
};

struct ServiceResolution
{
    TranscriptionServiceHandle service;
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
