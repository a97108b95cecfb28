// Where the web service, its front end and OpenAI live. The defaults are the production
// hosts; "BACKEND_HOST" and "FRONTEND_HOST" replace them for development.
#pragma once

#include <QString>

namespace quill {

// Scheme included, no trailing slash.
inline constexpr char16_t defaultAPIBaseAddress[] = u"https://api.quillbend.com";
inline constexpr char16_t defaultFrontendBaseAddress[] = u"https://app.quillbend.com";
inline constexpr char16_t defaultOpenAIBaseAddress[] = u"https://api.openai.com";

// The value of "BACKEND_HOST" when it is set, verbatim (even when empty), else the default.
// Read anew on every call.
QString apiBaseAddress();

// The value of "FRONTEND_HOST" when it is set, verbatim (even when empty), else the default.
QString frontendBaseAddress();

} // namespace quill
