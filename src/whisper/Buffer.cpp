#include "whisper/Buffer.h"

#include <sys/mman.h>

namespace whisper::detail {

namespace {

// Whole small pages only: the kernel backs the 2 MB-aligned stretches with huge pages and the
// ends with small ones, so no buffer is resident past its size.
constexpr size_t page = 4096;

size_t mappedBytes(size_t bytes) { return (bytes + page - 1) / page * page; }

} // namespace

void *allocateLarge(size_t bytes)
{
    const size_t size = mappedBytes(bytes);
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    // Only a hint: where the kernel has no huge pages to give, small ones serve.
    ::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void freeLarge(void *p, size_t bytes) noexcept { ::munmap(p, mappedBytes(bytes)); }

} // namespace whisper::detail
