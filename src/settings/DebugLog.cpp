#include "settings/DebugLog.h"

#include <cstdio>
#include <mutex>

namespace quill::detail {

void writeDebugLine(const QString &text)
{
    // One lock so lines from different threads never interleave.
    static std::mutex mutex;
    const QByteArray bytes = text.toUtf8();
    const std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace quill::detail
