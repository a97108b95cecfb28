// The engine's working buffers: large ones come straight from the kernel in 2 MB pages where it
// offers them (transparent huge pages on request), so that a fresh pass costs a few hundred page
// faults instead of tens of thousands; and a resize leaves new values uninitialised, since every
// buffer is written before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace whisper {

namespace detail {
// Below this many bytes the ordinary heap serves.
inline constexpr size_t largeBufferBytes = size_t(1) << 20;
void *allocateLarge(size_t bytes);
void freeLarge(void *p, size_t bytes) noexcept;
} // namespace detail

template<typename T> class BufferAllocator
{
public:
    using value_type = T;

    BufferAllocator() noexcept = default;
    template<typename U> BufferAllocator(const BufferAllocator<U> &) noexcept { }

    T *allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes >= detail::largeBufferBytes)
            return static_cast<T *>(detail::allocateLarge(bytes));
        return static_cast<T *>(::operator new(bytes));
    }

    void deallocate(T *p, size_t n) noexcept
    {
        const size_t bytes = n * sizeof(T);
        if (bytes >= detail::largeBufferBytes)
            detail::freeLarge(p, bytes);
        else
            ::operator delete(p);
    }

    // Default-initialised: a resize writes nothing.
    template<typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template<typename U, typename... Args> void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const BufferAllocator &, const BufferAllocator &) noexcept { return true; }
};

using Buffer = std::vector<float, BufferAllocator<float>>;
using HalfBuffer = std::vector<uint16_t, BufferAllocator<uint16_t>>;

} // namespace whisper
