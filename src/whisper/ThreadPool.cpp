#include "whisper/ThreadPool.h"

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
// of short passes, each too short to pay for a wake-up, and a worker done with its share of a
// long pass waits for the slowest chunk. A wake-up after a second of idle can take far longer than
// one moments later (the kernel's, and a virtual machine's host's, idle states): with 50 µs the
// encoder of a dictation after a pause took 70 % longer than one straight after another.
constexpr auto spinTime = std::chrono::milliseconds(1);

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
    m_workers.reserve(static_cast<size_t>(total - 1));
    for (int i = 1; i < total; ++i)
        m_workers.emplace_back([this] { work(); });
}

namespace {

constexpr uint64_t fieldBits = 20;
constexpr uint64_t fieldMask = (uint64_t(1) << fieldBits) - 1;

uint64_t passOf(uint64_t cursor) { return cursor >> (2 * fieldBits); }
uint64_t chunkCountOf(uint64_t cursor) { return (cursor >> fieldBits) & fieldMask; }
uint64_t nextChunkOf(uint64_t cursor) { return cursor & fieldMask; }

} // namespace

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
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
    uint64_t cursor = m_cursor.load();
    for (;;) {
        if (nextChunkOf(cursor) >= chunkCountOf(cursor))
            return;
        if (!m_cursor.compare_exchange_weak(cursor, cursor + 1))
            continue;
        // The pass cannot end, nor the next be set up, before this chunk is counted finished.
        const size_t begin = static_cast<size_t>(nextChunkOf(cursor)) * m_chunk;
        (*m_body)(begin, std::min(m_count, begin + m_chunk));
        m_finished.fetch_add(1);
        cursor = m_cursor.load();
    }
}

void ThreadPool::work()
{
    uint64_t seen = passOf(m_cursor.load());
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
        for (unsigned spins = 1; passOf(m_cursor.load()) == seen && !m_stopping.load(); ++spins) {
            __builtin_ia32_pause();
            if (spins % 32 == 0 && std::chrono::steady_clock::now() >= spinUntil)
                break;
        }
        if (passOf(m_cursor.load()) == seen && !m_stopping.load()) {
            std::unique_lock lock(m_mutex);
            m_sleepers.fetch_add(1);
            m_wake.wait(lock, [&] { return m_stopping.load() || passOf(m_cursor.load()) != seen; });
            m_sleepers.fetch_sub(1);
        }
        if (m_stopping.load())
            return;
        seen = passOf(m_cursor.load());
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
    m_body = &body;
    m_count = count;
    m_chunk = (count + chunks - 1) / chunks;
    const size_t chunkCount = (count + m_chunk - 1) / m_chunk;
    m_finished.store(0);
    m_pass = (m_pass + 1) & ((uint64_t(1) << (64 - 2 * fieldBits)) - 1);
    m_cursor.store((m_pass << (2 * fieldBits)) | (uint64_t(chunkCount) << fieldBits));
    if (m_sleepers.load() > 0) {
        const std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    runChunks();
    // The chunks others claimed: short unless their thread was preempted, then yield to it.
    for (unsigned spins = 1; m_finished.load() < chunkCount; ++spins) {
        if (spins < 4096)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
}

} // namespace whisper
