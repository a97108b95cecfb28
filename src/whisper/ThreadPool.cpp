#include "whisper/ThreadPool.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace whisper {

namespace {

// A worker waits this long for the next pass before sleeping, while the machine has a core for
// it: a decoded token hands out dozens of short passes, each too short to pay for a wake-up, and a
// wake-up after a second of idle can take far longer than one moments later (the kernel's, and a
// virtual machine's host's, idle states). On a busy machine the spin would take a core that a
// thread with work is waiting for, so workers sleep at once there.
constexpr auto spinTime = std::chrono::milliseconds(1);
// How often the machine's runnable threads are read: a read costs a few microseconds.
constexpr int64_t loadCheckInterval = 10'000'000; // ns
// The caller's wait for pieces others took: a spin this long, then asleep until the last ends.
constexpr unsigned callerSpins = 1u << 14;
constexpr unsigned busyCallerSpins = 256;
// On a busy machine, how long a pass runs on the threads already awake before the sleepers are
// woken (ns).
constexpr int64_t busyWakeDelay = 100'000;

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

int ThreadPool::availableCores()
{
    return std::max(1, std::min(physicalCoreCount(), cgroupCoreLimit("/proc/self/cgroup", "/sys/fs/cgroup")));
}

ThreadPool::ThreadPool(int threads)
    : m_followsCores(threads <= 0)
{
    m_loadFile = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    m_onlineCpus = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    resize(threads > 0 ? threads : availableCores());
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
    if (m_loadFile >= 0)
        ::close(m_loadFile);
}

void ThreadPool::resize(int threads)
{
    // Called with no pass under way: a worker joins or leaves only between passes.
    while (static_cast<int>(m_workers.size()) + 1 < threads) {
        const int index = static_cast<int>(m_workers.size()) + 1;
        m_workers.emplace_back([this, index] { work(index); });
    }
    m_active.store(threads);
}

void ThreadPool::followAvailableCores()
{
    if (!m_followsCores)
        return;
    const int cores = availableCores();
    const std::lock_guard pass(m_passLock);
    resize(cores);
}

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool;
    return pool;
}

bool ThreadPool::machineBusy()
{
    const int64_t now = nowNanoseconds();
    if (now < m_nextLoadCheck || m_loadFile < 0)
        return m_spare.load(std::memory_order_relaxed) < threadCount();
    m_nextLoadCheck = now + loadCheckInterval;
    // "0.52 0.58 0.59 3/456 12345": the fourth field's first number is the threads runnable now.
    char text[128];
    const ssize_t length = ::pread(m_loadFile, text, sizeof text - 1, 0);
    if (length <= 0)
        return m_spare.load(std::memory_order_relaxed) < threadCount();
    text[length] = '\0';
    const char *p = text;
    for (int field = 0; field < 3 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p)
            ++p;
    }
    if (!p)
        return m_spare.load(std::memory_order_relaxed) < threadCount();
    const int runnable = std::atoi(p);
    const int ours = threadCount();
    const int oursAwake = std::max(1, ours - m_sleepers.load(std::memory_order_relaxed));
    const int others = std::max(0, runnable - oursAwake);
    // Our share of the cores when the scheduler shares them fairly among every runnable thread:
    // all of them on an idle machine, a few on a busy one. Workers past it would only wait for a
    // core, holding up any piece they took.
    const int spare = std::clamp((m_onlineCpus * ours + (others + ours) / 2) / (others + ours), 1, ours);
    m_spare.store(spare, std::memory_order_relaxed);
    return spare < ours;
}

void ThreadPool::runChunks(int64_t wakeAt)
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
        if (m_finished.fetch_add(1) + 1 == chunkCountOf(cursor) && m_callerAsleep.load())
            m_finished.notify_one();
        if (wakeAt >= 0 && nowNanoseconds() >= wakeAt) {
            wakeWorkers();
            wakeAt = -1;
        }
        cursor = m_cursor.load();
    }
}

void ThreadPool::wakeWorkers()
{
    if (const int sleepers = m_sleepers.load(); sleepers > 0 && m_chunkCount > 1) {
        // One wake-up here, and each worker woken wakes the next while pieces are left: the
        // caller starts on its own pieces at once instead of paying a wake-up for every worker,
        // and a worker with nothing to take is never woken. (All at once where some sleepers stay
        // out of passes: one of them could take a wake-up meant for a worker that is in.)
        const std::lock_guard lock(m_mutex);
        if (m_workers.size() + 1 > static_cast<size_t>(threadCount())) {
            m_toWake.store(0);
            m_wake.notify_all();
        } else {
            m_toWake.store(std::min(sleepers, static_cast<int>(m_chunkCount) - 1) - 1);
            m_wake.notify_one();
        }
    }
}

void ThreadPool::wakeAnother()
{
    int left = m_toWake.load();
    while (left > 0) {
        if (m_toWake.compare_exchange_weak(left, left - 1)) {
            const uint64_t cursor = m_cursor.load();
            if (nextChunkOf(cursor) + 1 < chunkCountOf(cursor) && m_sleepers.load() > 0) {
                const std::lock_guard lock(m_mutex);
                m_wake.notify_one();
            }
            return;
        }
    }
}

void ThreadPool::work(int index)
{
    uint64_t seen = passOf(m_cursor.load());
    const auto called = [&] { return passOf(m_cursor.load()) != seen && index < m_active.load(); };
    for (;;) {
        if (index < m_spare.load(std::memory_order_relaxed)) {
            const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
            for (unsigned spins = 1; !called() && !m_stopping.load(); ++spins) {
                __builtin_ia32_pause();
                if (spins % 32 == 0
                    && (std::chrono::steady_clock::now() >= spinUntil
                        || index >= m_spare.load(std::memory_order_relaxed)))
                    break;
            }
        }
        if (!called() && !m_stopping.load()) {
            std::unique_lock lock(m_mutex);
            m_sleepers.fetch_add(1);
            m_wake.wait(lock, [&] { return m_stopping.load() || called(); });
            m_sleepers.fetch_sub(1);
        }
        if (m_stopping.load())
            return;
        seen = passOf(m_cursor.load());
        wakeAnother();
        runChunks();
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
    const bool busy = machineBusy();
    // A few chunks per thread even out threads slowed by other work on the machine.
    const size_t chunks = std::min((count + grain - 1) / grain, threads * 4);
    m_body = &body;
    m_count = count;
    m_chunk = (count + chunks - 1) / chunks;
    m_chunkCount = static_cast<uint32_t>((count + m_chunk - 1) / m_chunk);
    m_finished.store(0);
    m_pass = (m_pass + 1) & ((uint64_t(1) << (64 - 2 * fieldBits)) - 1);
    m_cursor.store((m_pass << (2 * fieldBits)) | (uint64_t(m_chunkCount) << fieldBits));
    // On a busy machine the sleepers are woken only for a pass still going after a while: a
    // short one (most of a token's) ends sooner on the threads already running than it takes to
    // wake them, and a woken thread that gets no core holds up the piece it takes.
    if (!busy)
        wakeWorkers();
    runChunks(busy ? nowNanoseconds() + busyWakeDelay : -1);
    // The chunks others took: short unless their thread was preempted; then asleep, the core
    // left to it, until the last one ends.
    const unsigned spinLimit = busy ? busyCallerSpins : callerSpins;
    for (unsigned spins = 0; spins < spinLimit && m_finished.load() < m_chunkCount; ++spins)
        __builtin_ia32_pause();
    if (m_finished.load() < m_chunkCount) {
        m_callerAsleep.store(true);
        for (uint32_t finished = m_finished.load(); finished < m_chunkCount; finished = m_finished.load())
            m_finished.wait(finished);
        m_callerAsleep.store(false);
    }
}

} // namespace whisper
