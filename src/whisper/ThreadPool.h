// The engine's worker threads: one persistent set that splits the products (by blocks of rows or
// columns, each on the engine's own kernels) and the elementwise passes (norms, activations,
// softmax, im2col, spectrogram frames). No library starts threads of its own: the pool's are the
// only ones working, never two sets spinning against each other.
//
// A pass is cut into pieces that any thread takes as it comes free, the calling thread included,
// so a worker the system hasn't scheduled holds up only a piece it already took, never a share set
// aside for it. Workers spin a moment between passes, then sleep: an idle pool takes no processor
// time. The pieces depend on the pass and the thread count only, so each output value comes from
// the same operations whichever threads take its piece.
//
// A pool that follows the cores also follows the machine's load: a pass is joined by as many
// threads as there are processors no other program's thread is ready to run on (asked of the
// system every few milliseconds), while that is at least a third of its threads; threads beyond
// the free processors would share cores with other work and be preempted holding pieces. With
// fewer free, the machine is busy whatever we do: all threads join, for a fair share of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace whisper {

class ThreadPool
{
public:
    // threads ≤ 0: as many as the cores this process may use (availableCores()), asked again by
    // followAvailableCores(); otherwise exactly threads, always.
    explicit ThreadPool(int threads = 0);
    // A pool of exactly threads on cpus processors that follows the load as othersNow reports it
    // (other programs' threads ready to run; nothing when it can't say).
    ThreadPool(int threads, int cpus, std::function<std::optional<int>()> othersNow);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Threads taking part in a pass, the caller's included.
    int threadCount() const { return m_active.load(std::memory_order_relaxed); }

    // A pool made to follow the cores takes the count the system gives now (an engine asks when
    // it is made); a pool of a fixed count stays as it is. Waits for a pass under way.
    void followAvailableCores();

    // Runs body over [0, count) in contiguous ranges of at least grain items, on the workers and
    // the calling thread, and returns when all are done. A pass asked for while another is
    // running (another decode on another thread) runs on the calling thread alone.
    void parallelFor(size_t count, size_t grain, const std::function<void(size_t begin, size_t end)> &body);

    // The process's pool for engines made without one; created on first use.
    static ThreadPool &shared();
    // Physical cores among those this process may run on (its affinity), at most its cgroup's
    // processor quota (cpu.max, rounded up); at least 1. Cores, not hardware threads: the
    // products gain nothing from a core's second thread.
    static int availableCores();
    static int physicalCoreCount();
    // The processor quota (cgroup v2 cpu.max) of the cgroup selfCgroup (a /proc/PID/cgroup file)
    // names and of every cgroup above it under cgroupRoot, in whole cores rounded up; INT_MAX
    // without one.
    static int cgroupCoreLimit(const std::string &selfCgroup, const std::string &cgroupRoot);
    // Threads the system has ready to run now, on every processor (a loadavg file's fourth
    // field, "running/total"); -1 when it can't be read.
    static int runnableThreads(const char *loadavg = "/proc/loadavg");
    // Threads to join a pass of a pool of threads on cpus processors while others of other
    // programs' threads are ready to run.
    static int joiningThreads(int threads, int cpus, int others);
    // Threads that joined the last pass the pool handed out, the caller's included.
    int joiningCount() const { return m_joining.load(std::memory_order_relaxed); }

private:
    void work(int index);
    // Claims and runs chunks of the current pass until none is left (index 0: the caller).
    void runChunks(int index);
    void resize(int threads);
    // A pool following the load sets who joins the next pass; called with the pass lock held.
    void followLoad();
    void setJoining(int joining);

    std::vector<std::thread> m_workers; // grows, never shrinks; those past m_active sleep
    std::atomic<int> m_active {1};
    // Workers with an index below this join passes; the rest sleep. At most m_active.
    std::atomic<int> m_joining {1};
    const bool m_followsCores;
    std::function<std::optional<int>()> m_othersNow; // empty: the pool doesn't follow the load
    int m_cpus = 1; // processors this process may run on
    std::chrono::steady_clock::time_point m_lookedAt {};
    // Other programs' runnable threads, averaged over the last few looks: one look is a moment's
    // count, which a short-lived thread can tip.
    double m_others = -1;
    std::mutex m_passLock; // one pass at a time
    // The pass: written only while no chunk of it can be claimed.
    const std::function<void(size_t, size_t)> *m_body = nullptr;
    size_t m_count = 0;
    size_t m_chunk = 0;
    // pass number (24 bits) | chunk count (20 bits) | next chunk (20 bits): a claim is one
    // compare-and-swap, and a worker late for one pass can never claim a chunk of the next.
    std::atomic<uint64_t> m_cursor {0};
    std::atomic<uint32_t> m_finished {0};
    uint32_t m_chunkCount = 0;
    uint64_t m_pass = 0;
    // Workers asleep in passes (a pass wakes them), and workers awake (spinning or working).
    std::atomic<int> m_sleepers {0};
    std::atomic<int> m_awake {0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping {false};
};

// The pool an engine part uses: the given one, else the shared one.
inline ThreadPool &poolOr(ThreadPool *pool) { return pool ? *pool : ThreadPool::shared(); }

} // namespace whisper
