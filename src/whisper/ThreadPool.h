// The engine's worker threads: one persistent set, sized to the physical cores, that splits the
// products (by blocks of rows or columns, each on the engine's own kernels) and the elementwise
// passes (norms, activations, softmax, im2col, spectrogram frames). No library starts threads of
// its own: the pool's are the only ones working, never two sets spinning against each other. Workers run at normal priority and sleep between passes
// (after a short spin), so a thread that wakes now and then, as audio capture does, is
// scheduled ahead of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace whisper {

class ThreadPool
{
public:
    // threads ≤ 0: one per physical core.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Threads taking part in a pass, the caller's included.
    int threadCount() const { return static_cast<int>(m_workers.size()) + 1; }

    // Runs body over [0, count) in contiguous ranges of at least grain items, on the workers and
    // the calling thread, and returns when all are done. A pass asked for while another is
    // running (another decode on another thread) runs on the calling thread alone.
    void parallelFor(size_t count, size_t grain, const std::function<void(size_t begin, size_t end)> &body);

    // The process's pool for engines made without one; created on first use.
    static ThreadPool &shared();
    // Cores, not hardware threads: the products gain nothing from a core's second thread.
    static int physicalCoreCount();

private:
    void work();
    // Claims and runs chunks of the current pass until none is left.
    void runChunks();

    std::vector<std::thread> m_workers;
    std::mutex m_passLock; // one pass at a time
    // The pass: written only while no chunk of it can be claimed.
    const std::function<void(size_t, size_t)> *m_body = nullptr;
    size_t m_count = 0;
    size_t m_chunk = 0;
    // pass number (24 bits) | chunk count (20 bits) | next chunk (20 bits): a claim is one
    // compare-and-swap, and a worker late for one pass can never claim a chunk of the next.
    std::atomic<uint64_t> m_cursor {0};
    std::atomic<size_t> m_finished {0};
    uint64_t m_pass = 0;
    // Workers asleep rather than spinning, and what wakes them.
    std::atomic<int> m_sleepers {0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping {false};
};

// The pool an engine part uses: the given one, else the shared one.
inline ThreadPool &poolOr(ThreadPool *pool) { return pool ? *pool : ThreadPool::shared(); }

} // namespace whisper
