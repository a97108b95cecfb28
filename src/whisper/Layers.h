// The transformer's building blocks over row-major f32 activations, every product through the
// engine's own kernels with f32 accumulation (or the half-precision matrix-vector kernel), the
// elementwise passes split by rows across the engine's pool. Internal to the encoder and decoder.
#pragma once

#include "whisper/Kernels.h"
#include "whisper/Model.h"
#include "whisper/ThreadPool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace whisper::layers {

enum class Activation { none, gelu };

// y[n × out] = act(x[n × in] · Wᵀ + b); a row or a few go through matrix-vector products, the
// half kernel when the matrix has halves and preferHalves (or no f32 values).
void linear(ThreadPool &pool, const float *x, int n, const Linear &l, float *y, Buffer &scratch,
            bool preferHalves = false, Activation activation = Activation::none);
// Work on a block of C that a task of gemm has just written, while it is in the core's cache:
// rows [row, row + rows), columns [column, column + columns).
using BlockFinish = std::function<void(size_t row, size_t rows, size_t column, size_t columns)>;
// C[m × n] = alpha · A[m × k] · op(B) across the pool: op(B) packed once into packed (a weight
// matrix's halves widened on the way), then blocks of C's rows (and columns, where rows are few)
// multiplied on the pool's threads, the only threads working; finish, if any, on each block.
void gemm(ThreadPool &pool, int m, int n, int k, float alpha, const float *a, size_t lda, const ProductOperand &b,
          float *c, size_t ldc, Buffer &packed, const BlockFinish &finish = {});
// y[rows] = W · x over a half matrix, rows split across the pool.
void halfGemv(ThreadPool &pool, const Matrix &w, int64_t first, int64_t count, const float *x, float *y);
// One row through several linear layers on the file's halves in a single pass of the pool (one
// wait for the slowest thread instead of one per layer): y_i = W_i · x_i + b_i.
struct HalfProduct
{
    const Linear *layer;
    const float *x;
    float *y;
};
void halfLinears(ThreadPool &pool, std::span<const HalfProduct> products);
// y[n × out] += bias per row.
void addBias(ThreadPool &pool, float *y, int n, int out, const float *bias);
// Per row: (x − mean) / √(var + 1e-5) · gain + bias.
void layerNorm(ThreadPool &pool, const float *x, int n, int d, const LayerNormWeights &w, float *y);
// The exact form, x · Φ(x).
void gelu(ThreadPool &pool, float *x, size_t count);
void add(ThreadPool &pool, float *x, const float *y, size_t count);
// Widens count halves into out, split across the pool.
void widen(ThreadPool &pool, const unsigned char *halves, float *out, size_t count);

// Multi-head attention of n queries over m keys and values, each [rows × d] with the heads side
// by side; out is [n × d] and may be q itself. With causal, query i sees keys 0 … firstQuery + i
// only. scratch holds one query's scores, or many queries' packed keys and values (about 2·m·d).
void attention(ThreadPool &pool, const float *q, int n, const float *k, const float *v, int m, int d, int heads,
               bool causal, int firstQuery, float *out, Buffer &scratch);

// Keys and values held as halves head by head, [heads][positions][headDim]: a head's rows are read
// in one sequential stream, at half the bytes of f32.
struct HalfHeads
{
    const uint16_t *keys = nullptr;
    const uint16_t *values = nullptr;
    int positions = 0;
    int heads = 0;
    int headDim = 0;
};
// out = x[positions × in] · Wᵀ + b, stored as halves head by head (HalfHeads' layout); packed
// holds W's panels.
void projectHeads(ThreadPool &pool, const float *x, int positions, const Linear &l, int heads, uint16_t *out,
                  Buffer &packed);
// Multi-head attention of n queries ([n × heads·headDim]) over every position of kv; out is
// [n × heads·headDim] and may be q itself.
void attendHalfHeads(ThreadPool &pool, const float *q, int n, const HalfHeads &kv, float *out, Buffer &scratch);

} // namespace whisper::layers
