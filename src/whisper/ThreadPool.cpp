#include "whisper/ThreadPool.h"

#include "whisper/Blas.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace whisper {

namespace {

// A worker waits this long for the next pass before sleeping: a decoded token hands out dozens
// of short passes, each too short to pay for a wake-up.
constexpr auto spinTime = std::chrono::microseconds(50);

std::once_flag blasThreadsSet;

} // namespace

int ThreadPool::physicalCoreCount()
{
    std::set<std::pair<std::string, std::string>> cores;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < cpus; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream package(base + "physical_package_id");
        std::ifstream core(base + "core_id");
        std::string p;
        std::string c;
        if (!(package >> p) || !(core >> c))
            continue;
        cores.emplace(p, c);
    }
    if (!cores.empty())
        return static_cast<int>(cores.size());
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

ThreadPool::ThreadPool(int threads)
{
    const int total = threads > 0 ? threads : physicalCoreCount();
    std::call_once(blasThreadsSet, [] { setBlasThreadCount(1); });
    m_workers.reserve(static_cast<size_t>(total - 1));
    for (int i = 1; i < total; ++i)
        m_workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_published.store(~0ul, std::memory_order_release);
    }
    m_wake.notify_all();
    for (std::thread &t : m_workers)
        t.join();
}

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool;
    return pool;
}

void ThreadPool::runChunks()
{
    for (;;) {
        size_t chunk = 0;
        {
            const std::lock_guard lock(m_mutex);
            if (m_nextChunk >= m_chunkCount)
                return;
            chunk = m_nextChunk++;
        }
        const size_t begin = chunk * m_chunk;
        (*m_body)(begin, std::min(m_count, begin + m_chunk));
        bool last = false;
        {
            const std::lock_guard lock(m_mutex);
            last = ++m_finishedChunks == m_chunkCount;
        }
        if (last)
            m_done.notify_all();
    }
}

void ThreadPool::work()
{
    unsigned long seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
        for (unsigned spins = 1; m_published.load(std::memory_order_acquire) == seen; ++spins) {
            __builtin_ia32_pause();
            if (spins % 32 == 0 && std::chrono::steady_clock::now() >= spinUntil)
                break;
        }
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
            if (m_stopping)
                return;
            seen = m_generation;
        }
        runChunks();
    }
}

void ThreadPool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)> &body)
{
    if (count == 0)
        return;
    grain = std::max<size_t>(grain, 1);
    const size_t threads = m_workers.size() + 1;
    std::unique_lock pass(m_passLock, std::try_to_lock);
    if (threads == 1 || count <= grain || !pass.owns_lock()) {
        body(0, count);
        return;
    }
    // A few chunks per thread even out threads slowed by other work on the machine.
    const size_t chunks = std::min((count + grain - 1) / grain, threads * 4);
    {
        const std::lock_guard lock(m_mutex);
        m_body = &body;
        m_count = count;
        m_chunk = (count + chunks - 1) / chunks;
        m_chunkCount = (count + m_chunk - 1) / m_chunk;
        m_nextChunk = 0;
        m_finishedChunks = 0;
        ++m_generation;
        m_published.store(m_generation, std::memory_order_release);
    }
    m_wake.notify_all();
    runChunks();
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_finishedChunks == m_chunkCount; });
    m_body = nullptr;
}

} // namespace whisper
