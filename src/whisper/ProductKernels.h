// The engine's matrix products, written once over a vector type and compiled once per path by the
// file that includes it (Kernels.cpp, KernelsAvx2.cpp, KernelsAvx512.cpp). That file first
// defines PRODUCT_TARGET (the functions' target attribute) and, in its unnamed namespace, a struct
// Isa with: V (the vector), lanes, rows (of a tile), depth (of a block of k), rowBlock (rows of A
// packed at once), and the operations zero, load, store, broadcast, mulAdd (a·b + c), mul, add
// and widen (halves of any alignment to floats).
//
// The classic layout of the fast products: A's rows packed depth by depth so that a tile reads
// them in order, op(B) packed in panels of two vectors' width, and each tile of rows × panel kept
// in registers for a whole block of k, a broadcast of A against the panel's two vectors per step.
// Internal to the engine.
#pragma once

#include "whisper/Half.h"
#include "whisper/Kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace whisper {
namespace {

template<class Isa> struct Products
{
    using V = typename Isa::V;
    static constexpr int MR = Isa::rows;
    static constexpr int NR = 2 * Isa::lanes;
    static constexpr int KC = Isa::depth;
    static constexpr int MC = Isa::rowBlock;
    static_assert(MC % MR == 0);

    static size_t panelCount(int n) { return (static_cast<size_t>(n) + NR - 1) / NR; }

    // One tile: C[MR × NR] (+)= alpha · A's packed rows · a packed panel, over kc steps.
    PRODUCT_TARGET static void tile(int kc, const float *a, const float *b, float alpha, bool accumulate, float *c,
                                    size_t ldc)
    {
        // The tile's rows of C are rarely in the cache: asked for now, they arrive by the end.
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            __builtin_prefetch(c + static_cast<size_t>(i) * ldc, 1, 3);
            __builtin_prefetch(c + static_cast<size_t>(i) * ldc + NR - 1, 1, 3);
        }
        V acc[MR][2];
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            acc[i][0] = Isa::zero();
            acc[i][1] = Isa::zero();
        }
        for (int p = 0; p < kc; ++p) {
            const V b0 = Isa::load(b);
            const V b1 = Isa::load(b + Isa::lanes);
#pragma GCC unroll 16
            for (int i = 0; i < MR; ++i) {
                const V ai = Isa::broadcast(a[i]);
                acc[i][0] = Isa::mulAdd(ai, b0, acc[i][0]);
                acc[i][1] = Isa::mulAdd(ai, b1, acc[i][1]);
            }
            a += MR;
            b += NR;
        }
        const V scale = Isa::broadcast(alpha);
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            float *row = c + static_cast<size_t>(i) * ldc;
            V r0 = Isa::mul(acc[i][0], scale);
            V r1 = Isa::mul(acc[i][1], scale);
            if (accumulate) {
                r0 = Isa::add(r0, Isa::load(row));
                r1 = Isa::add(r1, Isa::load(row + Isa::lanes));
            }
            Isa::store(row, r0);
            Isa::store(row + Isa::lanes, r1);
        }
    }

    // A tile cut by the edge of C: computed whole into a local tile, its valid part copied out.
    PRODUCT_TARGET static void edgeTile(int kc, const float *a, const float *b, float alpha, bool accumulate,
                                        float *c, size_t ldc, int rows, int cols)
    {
        alignas(64) float local[MR * NR];
        tile(kc, a, b, alpha, false, local, NR);
        for (int i = 0; i < rows; ++i) {
            float *row = c + static_cast<size_t>(i) * ldc;
            const float *from = local + i * NR;
            for (int j = 0; j < cols; ++j)
                row[j] = accumulate ? row[j] + from[j] : from[j];
        }
    }

    // Rows [0, rows) of A, k values p0 … p0 + kc, as tiles of MR rows, step by step, zero past rows.
    PRODUCT_TARGET static void packRows(const float *a, size_t lda, int rows, int p0, int kc, float *packed)
    {
        for (int r0 = 0; r0 < rows; r0 += MR) {
            float *to = packed + static_cast<size_t>(r0) * static_cast<size_t>(kc);
            const int count = std::min(MR, rows - r0);
            for (int i = 0; i < count; ++i) {
                const float *from = a + static_cast<size_t>(r0 + i) * lda + static_cast<size_t>(p0);
                for (int p = 0; p < kc; ++p)
                    to[p * MR + i] = from[p];
            }
            for (int i = count; i < MR; ++i) {
                for (int p = 0; p < kc; ++p)
                    to[p * MR + i] = 0.0f;
            }
        }
    }

    PRODUCT_TARGET static void packPanels(const ProductOperand &b, int n, int k, size_t first, size_t last,
                                          float *packed)
    {
        const size_t width = panelCount(n) * NR;
        alignas(64) float row[KC];
        for (int p0 = 0; p0 < k; p0 += KC) {
            const int kc = std::min(KC, k - p0);
            for (size_t q = first; q < last; ++q) {
                float *to = packed + static_cast<size_t>(p0) * width + q * static_cast<size_t>(kc) * NR;
                const size_t col0 = q * NR;
                const int cols = static_cast<int>(std::min<size_t>(NR, static_cast<size_t>(n) - col0));
                if (b.transposed) {
                    // Column j of op(B) is row j of the stored matrix: read along it, write across.
                    for (int j = 0; j < cols; ++j) {
                        const size_t offset = (col0 + static_cast<size_t>(j)) * b.stride + static_cast<size_t>(p0);
                        const float *from = row;
                        if (b.halves)
                            Isa::widen(b.halves + 2 * offset, row, static_cast<size_t>(kc));
                        else
                            from = b.values + offset;
                        for (int p = 0; p < kc; ++p)
                            to[p * NR + j] = from[p];
                    }
                    for (int j = cols; j < NR; ++j) {
                        for (int p = 0; p < kc; ++p)
                            to[p * NR + j] = 0.0f;
                    }
                } else {
                    for (int p = 0; p < kc; ++p) {
                        float *line = to + p * NR;
                        const size_t offset = static_cast<size_t>(p0 + p) * b.stride + col0;
                        if (b.halves)
                            Isa::widen(b.halves + 2 * offset, line, static_cast<size_t>(cols));
                        else
                            std::memcpy(line, b.values + offset, sizeof(float) * static_cast<size_t>(cols));
                        std::fill(line + cols, line + NR, 0.0f);
                    }
                }
            }
        }
    }

    PRODUCT_TARGET static void multiplyPanels(const float *a, size_t lda, int m, int k, float alpha,
                                              const float *packed, int n, size_t first, size_t last, float *c,
                                              size_t ldc)
    {
        if (m <= 0 || first >= last)
            return;
        if (k <= 0) {
            for (int i = 0; i < m; ++i) {
                float *row = c + static_cast<size_t>(i) * ldc;
                std::fill(row + first * NR, row + std::min<size_t>(last * NR, static_cast<size_t>(n)), 0.0f);
            }
            return;
        }
        thread_local std::vector<float> rowsPacked;
        rowsPacked.resize(static_cast<size_t>(MC) * KC);
        const size_t width = panelCount(n) * NR;
        // A block of rows at a time, every block of k for it: its part of C stays in the core's
        // cache while the panels stream past.
        for (int i0 = 0; i0 < m; i0 += MC) {
            const int rows = std::min(MC, m - i0);
            for (int p0 = 0; p0 < k; p0 += KC) {
                const int kc = std::min(KC, k - p0);
                packRows(a + static_cast<size_t>(i0) * lda, lda, rows, p0, kc, rowsPacked.data());
                for (size_t q = first; q < last; ++q) {
                    const float *panel = packed + static_cast<size_t>(p0) * width + q * static_cast<size_t>(kc) * NR;
                    const int cols = static_cast<int>(std::min<size_t>(NR, static_cast<size_t>(n) - q * NR));
                    for (int r = 0; r < rows; r += MR) {
                        const float *tileRows = rowsPacked.data() + static_cast<size_t>(r) * static_cast<size_t>(kc);
                        float *to = c + static_cast<size_t>(i0 + r) * ldc + q * NR;
                        const int count = std::min(MR, rows - r);
                        if (count == MR && cols == NR)
                            tile(kc, tileRows, panel, alpha, p0 > 0, to, ldc);
                        else
                            edgeTile(kc, tileRows, panel, alpha, p0 > 0, to, ldc, count, cols);
                    }
                }
            }
        }
    }
};

} // namespace
} // namespace whisper
