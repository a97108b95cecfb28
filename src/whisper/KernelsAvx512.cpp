// The products for processors with AVX-512 (and AVX2, FMA, F16C): sixteen lanes, twice the tile of
// the AVX2 path. The per-token kernels that stream memory rather than compute keep the AVX2
// path's. Only called after the processor was asked.
#include "whisper/Kernels.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define WHISPER_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

namespace whisper {

namespace {

WHISPER_AVX512 void widenAvx512(const unsigned char *halves, float *out, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(halves + 2 * i))));
    for (; i < count; ++i) {
        uint16_t h = 0;
        std::memcpy(&h, halves + 2 * i, sizeof h);
        out[i] = _cvtsh_ss(h);
    }
}

struct Isa
{
    using V = __m512;
    static constexpr int lanes = 16;
    static constexpr int rows = 12;
    static constexpr int depth = 192;
    static constexpr int rowBlock = 144;
    WHISPER_AVX512 static V zero() { return _mm512_setzero_ps(); }
    WHISPER_AVX512 static V load(const float *p) { return _mm512_loadu_ps(p); }
    WHISPER_AVX512 static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    WHISPER_AVX512 static V broadcast(float v) { return _mm512_set1_ps(v); }
    WHISPER_AVX512 static V mulAdd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    WHISPER_AVX512 static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    WHISPER_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    WHISPER_AVX512 static void widen(const unsigned char *halves, float *out, size_t count)
    {
        widenAvx512(halves, out, count);
    }
};

} // namespace
} // namespace whisper

#define PRODUCT_TARGET WHISPER_AVX512
#include "whisper/ProductKernels.h"
#undef PRODUCT_TARGET

namespace whisper {

const Kernels &kernels::avx512()
{
    using Avx512Products = Products<Isa>;
    static const Kernels table = [] {
        Kernels k = avx2();
        k.path = KernelPath::avx512;
        k.panelWidth = Avx512Products::NR;
        k.rowsPerTile = Avx512Products::MR;
        k.packPanels = Avx512Products::packPanels;
        k.multiplyPanels = Avx512Products::multiplyPanels;
        k.halfToFloat = widenAvx512;
        return k;
    }();
    return table;
}

} // namespace whisper
