/*
 * Wraps the OpenBLAS thread and kernel-name queries, raising a thread count below 1 to 1 and
 * returning an empty string when no kernel name is given.
 */
#include "whisper/Blas.h"

#include <cblas.h>

namespace whisper {

void setBlasThreadCount(int threads) { openblas_set_num_threads(threads < 1 ? 1 : threads); }

int blasThreadCount() { return openblas_get_num_threads(); }

std::string blasCoreName()
{
    const char *name = openblas_get_corename();
    return name ? std::string(name) : std::string();
}

} // namespace whisper
