// Tells when the system runs short of memory, so that large caches can be let go.
#pragma once

#include <QtGlobal>

#include <functional>

namespace quill {

class MemoryPressureMonitor
{
public:
    enum class Level { normal, warning, critical };
    using Handler = std::function<void(Level level)>;

    virtual ~MemoryPressureMonitor() = default;

    // Calls handler, from the event loop of the thread that started it, each time the pressure
    // rises to warning or critical. Starting again replaces the handler.
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;

protected:
    MemoryPressureMonitor() = default;
    Q_DISABLE_COPY_MOVE(MemoryPressureMonitor)
};

} // namespace quill
