#include "whisper/ThreadPool.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace whisper {

namespace {

// A worker waits this long for the next pass before sleeping: a decoded token hands out dozens
// of short passes, each too short to pay for a wake-up, and a worker done with its share of a
// long pass waits for the slowest chunk. A wake-up after a second of idle can take far longer than
// one moments later (the kernel's, and a virtual machine's host's, idle states).
constexpr auto spinTime = std::chrono::milliseconds(1);
// The caller's wait for pieces others took: a spin this long, then its core offered to others
// (a worker preempted while holding a piece) between looks. It never sleeps: on a machine with
// every core busy, a caller woken at the end of each of a token's dozens of passes waits for a
// core each time (a token took four times as long so).
constexpr unsigned callerSpins = 4096;
// How often a pool following the load asks the system how busy it is: a look costs a few
// microseconds, a decoded token hands out dozens of passes within a millisecond or two.
constexpr auto lookInterval = std::chrono::milliseconds(2);

int allowedProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

} // namespace

int ThreadPool::physicalCoreCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool haveAffinity = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::set<std::pair<std::string, std::string>> cores;
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu) {
        if (haveAffinity && !CPU_ISSET(cpu, &allowed))
            continue;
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
    if (haveAffinity)
        return std::max(1, CPU_COUNT(&allowed));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int ThreadPool::cgroupCoreLimit(const std::string &selfCgroup, const std::string &cgroupRoot)
{
    // The unified hierarchy's line, "0::/path"; its cpu.max "quota period" or "max" at every
    // level up to the root.
    std::ifstream self(selfCgroup);
    std::string line;
    std::string path;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
    }
    if (path.empty() || path.front() != '/')
        return INT_MAX;
    int limit = INT_MAX;
    for (;;) {
        std::ifstream max(cgroupRoot + (path == "/" ? std::string() : path) + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            const long long q = std::atoll(quota.c_str());
            if (q > 0)
                limit = static_cast<int>(std::min<long long>(limit, std::max<long long>(1, (q + period - 1) / period)));
        }
        if (path == "/")
            break;
        const auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit;
}

int ThreadPool::runnableThreads(const char *loadavg)
{
    // "0.52 0.58 0.59 3/1043 12345": the fourth field's first number.
    const int fd = ::open(loadavg, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    const char *field = text;
    for (int skipped = 0; skipped < 3; ++skipped) {
        field = std::strchr(field, ' ');
        if (!field)
            return -1;
        ++field;
    }
    char *end = nullptr;
    const long running = std::strtol(field, &end, 10);
    if (end == field || *end != '/' || running < 0)
        return -1;
    return static_cast<int>(std::min<long>(running, INT_MAX));
}

int ThreadPool::joiningThreads(int threads, int cpus, int others)
{
    // Threads sharing a core with other work are preempted holding pieces: a pass on the free
    // processors alone beats one on all the threads until a third or fewer are free.
    const int free = cpus - std::max(0, others);
    return 3 * free >= threads ? std::min(free, threads) : threads;
}

int ThreadPool::availableCores()
{
    return std::max(1, std::min(physicalCoreCount(), cgroupCoreLimit("/proc/self/cgroup", "/sys/fs/cgroup")));
}

ThreadPool::ThreadPool(int threads)
    : m_followsCores(threads <= 0)
{
    if (m_followsCores) {
        m_othersNow = [this]() -> std::optional<int> {
            const int running = runnableThreads();
            if (running < 0)
                return std::nullopt;
            // Ours among them: the caller and the workers awake.
            return std::max(0, running - 1 - m_awake.load());
        };
        m_cpus = allowedProcessors();
    }
    resize(threads > 0 ? threads : availableCores());
}

ThreadPool::ThreadPool(int threads, int cpus, std::function<std::optional<int>()> othersNow)
    : m_followsCores(false)
    , m_othersNow(std::move(othersNow))
    , m_cpus(std::max(1, cpus))
{
    resize(std::max(1, threads));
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

void ThreadPool::resize(int threads)
{
    // Called with no pass under way: a worker joins or leaves only between passes.
    while (static_cast<int>(m_workers.size()) + 1 < threads) {
        const int index = static_cast<int>(m_workers.size()) + 1;
        m_workers.emplace_back([this, index] { work(index); });
    }
    {
        const std::lock_guard lock(m_mutex);
        m_active.store(threads);
        m_joining.store(threads);
    }
    m_wake.notify_all();
}

void ThreadPool::setJoining(int joining)
{
    if (joining == m_joining.load())
        return;
    {
        // Under the lock: a sleeping worker sees the change and sleeps again on the right side of it.
        const std::lock_guard lock(m_mutex);
        m_joining.store(joining);
    }
    m_wake.notify_all();
}

void ThreadPool::followLoad()
{
    if (!m_othersNow)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lookedAt < lookInterval)
        return;
    m_lookedAt = now;
    const std::optional<int> others = m_othersNow();
    if (!others)
        return;
    m_others = m_others < 0 ? *others : 0.75 * m_others + 0.25 * *others;
    setJoining(joiningThreads(m_active.load(), m_cpus, static_cast<int>(std::lround(m_others))));
}

void ThreadPool::followAvailableCores()
{
    if (!m_followsCores)
        return;
    const int cores = availableCores();
    const std::lock_guard pass(m_passLock);
    m_cpus = allowedProcessors();
    resize(cores);
}

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool;
    return pool;
}

void ThreadPool::runChunks(int index)
{
    uint64_t cursor = m_cursor.load();
    for (;;) {
        // A worker left out since it came in takes no piece of the next pass.
        if (nextChunkOf(cursor) >= chunkCountOf(cursor) || (index > 0 && index >= m_joining.load()))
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

void ThreadPool::work(int index)
{
    m_awake.fetch_add(1);
    uint64_t seen = passOf(m_cursor.load());
    // Workers past the count joining passes stay out of them, asleep, until the count grows.
    const auto joins = [&] { return index < m_joining.load(); };
    const auto called = [&] { return passOf(m_cursor.load()) != seen && joins(); };
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
        for (unsigned spins = 1; !called() && joins() && !m_stopping.load(); ++spins) {
            __builtin_ia32_pause();
            if (spins % 32 == 0 && std::chrono::steady_clock::now() >= spinUntil)
                break;
        }
        if (!called() && !m_stopping.load()) {
            // Only workers joining passes count as sleepers: a pass wakes them, never the others.
            std::unique_lock lock(m_mutex);
            const bool inPasses = joins();
            if (inPasses)
                m_sleepers.fetch_add(1);
            m_awake.fetch_sub(1);
            m_wake.wait(lock, [&] { return m_stopping.load() || called() || joins() != inPasses; });
            m_awake.fetch_add(1);
            if (inPasses)
                m_sleepers.fetch_sub(1);
        }
        if (m_stopping.load())
            return;
        if (!called())
            continue;
        seen = passOf(m_cursor.load());
        runChunks(index);
    }
}

void ThreadPool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)> &body)
{
    if (count == 0)
        return;
    grain = std::max<size_t>(grain, 1);
    std::unique_lock pass(m_passLock, std::try_to_lock);
    const auto threads = static_cast<size_t>(threadCount());
    if (threads == 1 || count <= grain || !pass.owns_lock()) {
        body(0, count);
        return;
    }
    followLoad();
    // A few chunks per thread even out threads slowed by other work on the machine.
    const size_t chunks = std::min((count + grain - 1) / grain, threads * 4);
    m_body = &body;
    m_count = count;
    m_chunk = (count + chunks - 1) / chunks;
    m_chunkCount = static_cast<uint32_t>((count + m_chunk - 1) / m_chunk);
    m_finished.store(0);
    m_pass = (m_pass + 1) & ((uint64_t(1) << (64 - 2 * fieldBits)) - 1);
    m_cursor.store((m_pass << (2 * fieldBits)) | (uint64_t(m_chunkCount) << fieldBits));
    if (m_sleepers.load() > 0) {
        const std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    runChunks(0);
    for (unsigned spins = 1; m_finished.load() < m_chunkCount; ++spins) {
        if (spins < callerSpins)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
}

} // namespace whisper
