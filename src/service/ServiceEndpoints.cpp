#include "service/ServiceEndpoints.h"

#include <QtGlobal>

namespace quill {

namespace {

QString overriddenAddress(const char *variable, const char16_t *fallback)
{
    // Set but empty still counts: the request then fails in transport, which is what a
    // developer who blanked the variable should see.
    if (qEnvironmentVariableIsSet(variable))
        return qEnvironmentVariable(variable);
    return QString::fromUtf16(fallback);
}

} // namespace

QString apiBaseAddress()
{
    return overriddenAddress("BACKEND_HOST", defaultAPIBaseAddress);
}

QString frontendBaseAddress()
{
    return overriddenAddress("FRONTEND_HOST", defaultFrontendBaseAddress);
}

} // namespace quill
