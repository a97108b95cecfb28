/*
 * Dense layer operations over row-major float activations, each split into tasks on a thread pool,
 * with the work itself done by the functions in activeKernels(). Matrix products go through gemm:
 * the right operand is first packed into panels of panelWidth columns in one pool pass, and the
 * packed panels are then multiplied by blocks of rows and panels in a second pass. linear picks
 * between per-row half-precision products, a strided f32 product, and gemm; in the gemm case the
 * bias and GELU are applied per block. Attention comes in two forms: one over f32 keys and values
 * with an optional causal limit, and one over per-head half-precision keys and values. The latter
 * merges block-local softmaxes for a few queries and uses two packed products for many.
 * Caller-owned Buffers are grown on demand and reused, and task-sized blocks come from a
 * per-thread buffer.
 */
#include "whisper/Layers.h"

#include "whisper/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper::layers {

namespace {

// Work below this many values per task costs more to hand out than to do.
constexpr size_t valuesPerTask = 16384;

// Rows per task so that each task covers about valuesPerTask values: a row length of 384 gives
// 16384 / 384 = 42 rows. A length of zero counts as one, and rows longer than valuesPerTask still
// get at least one row per task.
size_t rowGrain(size_t rowLength) { return std::max<size_t>(1, valuesPerTask / std::max<size_t>(rowLength, 1)); }

// A weight matrix as the right operand of x · Wᵀ: its f32 values when held, else its halves.
ProductOperand weightOperand(const Matrix &w, int64_t firstRow = 0)
{
    ProductOperand b;
    // The offset is counted in values, so with cols 512 and firstRow 3 it is 1536 floats. Each
    // half takes two bytes, so the same offset is 3072 bytes into f16.
    const size_t offset = static_cast<size_t>(firstRow) * static_cast<size_t>(w.cols);
    if (w.f32)
        b.values = w.f32 + offset;
    else
        b.halves = w.f16 + 2 * offset;
    b.stride = static_cast<size_t>(w.cols);
    // Rows of W act as the columns of op(B), so the operand is read transposed with a stride of
    // one weight row.
    b.transposed = true;
    return b;
}

// Rows of a product that read a half matrix directly rather than widened.
constexpr int halfRowsLimit = 4;

// Blocks of a product per thread: a few, so that a thread slowed by other work holds up little.
constexpr int blocksPerThread = 2;

// A task's working block (the scores of a block of queries, a block of projected rows): one per
// thread, whichever layer asks.
float *taskBlock(size_t size)
{
    // Grows and never shrinks, and each pool thread has its own. The pointer holds only until a
    // larger request on the same thread, so every caller fetches it at the start of its task range
    // and uses it only inside that range.
    thread_local Buffer block;
    if (block.size() < size)
        block.resize(size);
    return block.data();
}

} // namespace

// Computes c = alpha · a · op(b) for m rows, n columns and inner length k, packing op(b) into
// packed, which is grown as needed. When finish is set, it is called once for each finished block
// with its first row, row count, first column and column count, so per-element work can run while
// the block is still in cache.
void gemm(ThreadPool &pool, int m, int n, int k, float alpha, const float *a, size_t lda, const ProductOperand &b,
          float *c, size_t ldc, Buffer &packed, const BlockFinish &finish)
{
    // Empty products return before packing, so c is left untouched and finish is never called.
    if (m <= 0 || n <= 0)
        return;
    const Kernels &kernels = activeKernels();
    const auto width = static_cast<size_t>(kernels.panelWidth);
    // Panels round up: with n 1000 and a panel width of 8 there are 125 panels, and the last one
    // may reach past column n.
    const size_t panels = (static_cast<size_t>(n) + width - 1) / width;
    const size_t size = packedSize(kernels, n, k);
    if (packed.size() < size)
        packed.resize(size);
    float *const panelValues = packed.data();
    const auto threads = static_cast<size_t>(pool.threadCount());
    const auto work = static_cast<size_t>(m) * static_cast<size_t>(n) * static_cast<size_t>(k);
    // A single thread, or fewer than 2^18 products, runs the whole thing serially as one block.
    // For example, m 1, n 512, k 512 gives exactly 262144 products, which is not below the limit,
    // so it takes the parallel path.
    if (threads == 1 || work < (size_t(1) << 18)) {
        kernels.packPanels(b, n, k, 0, panels, panelValues);
        kernels.multiplyPanels(a, lda, m, k, alpha, panelValues, n, 0, panels, c, ldc);
        if (finish)
            finish(0, static_cast<size_t>(m), 0, static_cast<size_t>(n));
        return;
    }
    // op(B) once for every block of C (a weight matrix widened on the way when it is halves).
    const size_t valuesPerPanel = width * static_cast<size_t>(std::max(k, 1));
    pool.parallelFor(panels, std::max<size_t>(1, 4 * valuesPerTask / valuesPerPanel),
                     [&](size_t first, size_t last) { kernels.packPanels(b, n, k, first, last, panelValues); });
    // Blocks of whole tiles of rows, split across the columns too where rows are few (a prompt),
    // a few blocks per thread.
    const auto tileRows = static_cast<size_t>(kernels.rowsPerTile);
    const size_t tiles = (static_cast<size_t>(m) + tileRows - 1) / tileRows;
    const size_t target = threads * blocksPerThread;
    // Worked through with 8 threads and 4 rows per tile: target is 16, and m 10 gives 3 tiles.
    // rowsPerTask = clamp(ceil(3/16), 1, 16) · 4 = 4, so there are 3 row tasks. With 64 panels,
    // wanted = min(64, ceil(16/3)) = 6, panelsPerTask = 11 and columnTasks = 6, which makes 18
    // tasks. At most 16 tiles go to one task.
    const size_t rowsPerTask = std::clamp<size_t>((tiles + target - 1) / target, 1, 16) * tileRows;
    const size_t rowTasks = (static_cast<size_t>(m) + rowsPerTask - 1) / rowsPerTask;
    const size_t wanted = std::min(panels, (target + rowTasks - 1) / rowTasks);
    const size_t panelsPerTask = (panels + wanted - 1) / wanted;
    const size_t columnTasks = (panels + panelsPerTask - 1) / panelsPerTask;
    // Each task reads panels packed by other tasks, so this pass must come after the packing pass
    // above and not overlap it.
    pool.parallelFor(rowTasks * columnTasks, 1, [&](size_t first, size_t last) {
        for (size_t task = first; task < last; ++task) {
            const size_t row = (task / columnTasks) * rowsPerTask;
            const size_t panel = (task % columnTasks) * panelsPerTask;
            // The last row block can be short: with m 10 and 4 rows per task, the block at row 8
            // has 2 rows.
            const auto rows = static_cast<int>(std::min(rowsPerTask, static_cast<size_t>(m) - row));
            const size_t end = std::min(panels, panel + panelsPerTask);
            kernels.multiplyPanels(a + row * lda, lda, rows, k, alpha, panelValues, n, panel, end, c + row * ldc,
                                   ldc);
            if (finish) {
                const size_t column = panel * width;
                // The column count is clipped to n because the last panel may cover columns beyond
                // it.
                finish(row, static_cast<size_t>(rows), column, std::min(end * width, static_cast<size_t>(n)) - column);
            }
        }
    });
}

void widen(ThreadPool &pool, const unsigned char *halves, float *out, size_t count)
{
    // Converts count two-byte halves to floats in chunks of 65536 values per task.
    const auto convert = activeKernels().halfToFloat;
    pool.parallelFor(count, valuesPerTask * 4,
                     [&](size_t begin, size_t end) { convert(halves + 2 * begin, out + begin, end - begin); });
}

// Multiplies count rows of the half matrix w, starting at row first, by x. base points at the byte
// where row first begins, so the kernel's begin and end are counted from that row.
void halfGemv(ThreadPool &pool, const Matrix &w, int64_t first, int64_t count, const float *x, float *y)
{
    const auto gemv = activeKernels().halfGemv;
    const auto cols = static_cast<size_t>(w.cols);
    const unsigned char *base = w.f16 + 2 * static_cast<size_t>(first) * cols;
    pool.parallelFor(static_cast<size_t>(count), std::max<size_t>(4, 16384 / std::max<size_t>(cols, 1)),
                     [&](size_t begin, size_t end) { gemv(base, cols, begin, end, x, y); });
}

// Runs several independent half-matrix products with their biases in a single pool pass. Their
// rows are laid end to end as one index range, and each task maps its slice of that range back
// onto the products it crosses.
void halfLinears(ThreadPool &pool, std::span<const HalfProduct> products)
{
    const auto gemv = activeKernels().halfGemv;
    size_t rows = 0;
    // Starts at one so that an empty list or zero-width weights cannot make the grain divide by
    // zero. The widest weight sets the grain for all products.
    size_t cols = 1;
    for (const HalfProduct &p : products) {
        rows += static_cast<size_t>(p.layer->weight.rows);
        cols = std::max(cols, static_cast<size_t>(p.layer->weight.cols));
    }
    pool.parallelFor(rows, std::max<size_t>(4, 16384 / cols), [&](size_t begin, size_t end) {
        size_t offset = 0;
        for (const HalfProduct &p : products) {
            const Matrix &w = p.layer->weight;
            const auto count = static_cast<size_t>(w.rows);
            // Intersects the task range with this product's rows. With products of 384 and 1536
            // rows, a task range [300, 500) covers rows 300 to 383 of the first product and rows 0
            // to 115 of the second.
            const size_t first = std::max(begin, offset);
            const size_t last = std::min(end, offset + count);
            if (first < last) {
                gemv(w.f16, static_cast<size_t>(w.cols), first - offset, last - offset, p.x, p.y);
                // The bias is added only to the rows this task just wrote, so no two tasks touch
                // the same output values.
                if (p.layer->bias) {
                    for (size_t r = first - offset; r < last - offset; ++r)
                        p.y[r] += p.layer->bias[r];
                }
            }
            offset += count;
        }
    });
}

void addBias(ThreadPool &pool, float *y, int n, int out, const float *bias)
{
    // Adds the same bias row to each of n rows of out values, with rowGrain rows per task.
    const auto width = static_cast<size_t>(out);
    pool.parallelFor(static_cast<size_t>(n), rowGrain(width), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            float *row = y + r * width;
            for (size_t c = 0; c < width; ++c)
                row[c] += bias[c];
        }
    });
}

void linear(ThreadPool &pool, const float *x, int n, const Linear &l, float *y, Buffer &scratch, bool preferHalves,
            Activation activation)
{
    const auto out = static_cast<int>(l.weight.rows);
    const auto in = static_cast<int>(l.weight.cols);
    // Takes this branch for up to four rows when halves exist and either they are preferred or no
    // f32 copy is held. Each row is a separate pool pass over the whole matrix.
    if (n <= halfRowsLimit && l.weight.f16 && (preferHalves || !l.weight.f32)) {
        // A few rows (a token, a start's few tokens) read the halves once a row: cheaper than
        // widening the whole matrix for them.
        for (int r = 0; r < n; ++r)
            halfGemv(pool, l.weight, 0, out, x + static_cast<size_t>(r) * static_cast<size_t>(in),
                     y + static_cast<size_t>(r) * static_cast<size_t>(out));
    } else if (n == 1) {
        // Held f32 values (the halves take the branch above otherwise).
        const auto stridedGemv = activeKernels().stridedGemv;
        const float *w = l.weight.f32;
        // Output rows per task hold about 65536 weights: with in 512, each task computes 128
        // outputs.
        pool.parallelFor(static_cast<size_t>(out), std::max<size_t>(1, 65536 / static_cast<size_t>(in)),
                         [&](size_t first, size_t last) {
                             stridedGemv(w + first * static_cast<size_t>(in), static_cast<size_t>(in), last - first, x,
                                         static_cast<size_t>(in), 1.0f, y + first);
                         });
    } else {
        // The bias and the activation on each block as its task finishes it: no passes of their own.
        const auto activate = activeKernels().gelu;
        const auto width = static_cast<size_t>(out);
        // Called per finished block of gemm. It adds the bias slice for that block's columns, then
        // applies GELU, so the bias always comes before the activation.
        const BlockFinish finish = [&](size_t row, size_t rows, size_t column, size_t columns) {
            for (size_t r = row; r < row + rows; ++r) {
                float *values = y + r * width + column;
                if (l.bias) {
                    const float *bias = l.bias + column;
                    for (size_t c = 0; c < columns; ++c)
                        values[c] += bias[c];
                }
                if (activation == Activation::gelu)
                    activate(values, columns);
            }
        };
        gemm(pool, n, out, in, 1.0f, x, static_cast<size_t>(in), weightOperand(l.weight), y, width, scratch,
             l.bias || activation != Activation::none ? finish : BlockFinish {});
        return;
    }
    // Only the two gemv branches reach this point, and they write the bare products. A single row
    // gets its bias inline rather than through a pool pass.
    if (l.bias) {
        if (n == 1) {
            for (int c = 0; c < out; ++c)
                y[c] += l.bias[c];
        } else {
            addBias(pool, y, n, out, l.bias);
        }
    }
    if (activation == Activation::gelu)
        gelu(pool, y, static_cast<size_t>(n) * static_cast<size_t>(out));
}

void layerNorm(ThreadPool &pool, const float *x, int n, int d, const LayerNormWeights &w, float *y)
{
    // Normalises each of the n rows of length d independently, with the gain and bias of w, using
    // rowGrain rows per task.
    const auto norm = activeKernels().layerNorm;
    const auto width = static_cast<size_t>(d);
    pool.parallelFor(static_cast<size_t>(n), rowGrain(width), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
            norm(x + r * width, d, w.gain, w.bias, y + r * width);
    });
}

void gelu(ThreadPool &pool, float *x, size_t count)
{
    const auto g = activeKernels().gelu;
    pool.parallelFor(count, valuesPerTask, [&](size_t begin, size_t end) { g(x + begin, end - begin); });
}

void add(ThreadPool &pool, float *x, const float *y, size_t count)
{
    // Element-wise x += y in chunks of 65536 values per task.
    pool.parallelFor(count, valuesPerTask * 4, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            x[i] += y[i];
    });
}

// q holds n query rows and k and v hold m key and value rows, all with stride d. Each head owns a
// contiguous dh-column slice. In causal mode, query i sees keys 0 through firstQuery + i, capped
// at m. out receives n rows of d values.
void attention(ThreadPool &pool, const float *q, int n, const float *k, const float *v, int m, int d, int heads,
               bool causal, int firstQuery, float *out, Buffer &scratch)
{
    const int dh = d / heads;
    // dh is d / heads rounded down; with dh 64 the scale is 0.125.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    const Kernels &kernels = activeKernels();
    const auto softmax = kernels.softmax;
    const auto stridedGemv = kernels.stridedGemv;
    const auto weightedRowSum = kernels.weightedRowSum;
    const auto width = static_cast<size_t>(m);
    if (n == 1) {
        // One query: a head per task, through the kernels (a BLAS call per head costs more
        // than its few thousand products).
        const int visible = causal ? std::min(m, firstQuery + 1) : m;
        // One row of m scores per head, so tasks on different heads never share scores.
        if (scratch.size() < static_cast<size_t>(heads) * width)
            scratch.resize(static_cast<size_t>(heads) * width);
        const auto stride = static_cast<size_t>(d);
        pool.parallelFor(static_cast<size_t>(heads), 1, [&](size_t begin, size_t end) {
            for (size_t h = begin; h < end; ++h) {
                const size_t offset = h * static_cast<size_t>(dh);
                float *row = scratch.data() + h * width;
                // Only the first visible scores are written, normalised and weighted. Entries past
                // visible are neither read nor written.
                stridedGemv(k + offset, stride, size_t(visible), q + offset, size_t(dh), scale, row);
                softmax(row, visible);
                weightedRowSum(v + offset, stride, size_t(visible), row, size_t(dh), out + offset);
            }
        });
        return;
    }
    // Many queries: each head's keys and values packed once (into scratch), then tasks of a
    // head and a block of query rows, each its scores, their softmax and its rows of the output in
    // one go, the scores never leaving the core's cache.
    const size_t keyPanels = (width + static_cast<size_t>(kernels.panelWidth) - 1) / kernels.panelWidth;
    const size_t valuePanels
        = (static_cast<size_t>(dh) + static_cast<size_t>(kernels.panelWidth) - 1) / kernels.panelWidth;
    const size_t keysPacked = packedSize(kernels, m, dh);
    // Per head, the key panels (m columns of length dh) come first, followed by the value panels
    // (dh columns of length m) at offset keysPacked.
    const size_t headPacked = keysPacked + packedSize(kernels, dh, m);
    if (scratch.size() < static_cast<size_t>(heads) * headPacked)
        scratch.resize(static_cast<size_t>(heads) * headPacked);
    // Two tasks per head, an even one packing the keys and an odd one packing the values, so both
    // halves of one head can pack at the same time.
    pool.parallelFor(2 * static_cast<size_t>(heads), 1, [&](size_t first, size_t last) {
        for (size_t task = first; task < last; ++task) {
            const size_t h = task / 2;
            const size_t offset = h * static_cast<size_t>(dh);
            float *const packed = scratch.data() + h * headPacked;
            if (task % 2 == 0) {
                const ProductOperand keys {.values = k + offset, .stride = static_cast<size_t>(d), .transposed = true};
                kernels.packPanels(keys, m, dh, 0, keyPanels, packed);
            } else {
                const ProductOperand values {.values = v + offset, .stride = static_cast<size_t>(d)};
                kernels.packPanels(values, dh, m, 0, valuePanels, packed + keysPacked);
            }
        }
    });
    constexpr size_t rowsPerTask = 48;
    const size_t rowBlocks = (static_cast<size_t>(n) + rowsPerTask - 1) / rowsPerTask;
    pool.parallelFor(static_cast<size_t>(heads) * rowBlocks, 1, [&](size_t first, size_t last) {
        // Enough for 48 rows of m scores, fetched once for the whole task range.
        float *const block = taskBlock(rowsPerTask * width);
        for (size_t task = first; task < last; ++task) {
            const auto h = static_cast<int>(task / rowBlocks);
            const size_t row = (task % rowBlocks) * rowsPerTask;
            const auto rows = static_cast<int>(std::min(rowsPerTask, static_cast<size_t>(n) - row));
            const int offset = h * dh;
            const float *query = q + row * static_cast<size_t>(d) + static_cast<size_t>(offset);
            const float *const packed = scratch.data() + static_cast<size_t>(h) * headPacked;
            // The scale is passed as alpha, so the scores come out already divided by the square
            // root of dh.
            kernels.multiplyPanels(query, static_cast<size_t>(d), rows, dh, scale, packed, m, 0, keyPanels, block,
                                   width);
            for (int i = 0; i < rows; ++i) {
                float *r = block + static_cast<size_t>(i) * width;
                // The causal limit uses the query's overall index: with firstQuery 0, block row 48
                // and i 2, 51 keys are visible.
                const int visible = causal ? std::min(m, firstQuery + static_cast<int>(row) + i + 1) : m;
                softmax(r, visible);
                // Masked scores are set to zero because the value product below runs over all m
                // keys. Any leftover value there would leak weight from keys the query may not
                // see.
                std::fill(r + visible, r + m, 0.0f);
            }
            // Writes this head's dh columns for the block's rows straight into out, with a row
            // stride of d.
            kernels.multiplyPanels(block, width, rows, m, 1.0f, packed + keysPacked, dh, 0, valuePanels,
                                   out + row * static_cast<size_t>(d) + static_cast<size_t>(offset),
                                   static_cast<size_t>(d));
        }
    });
}

// Computes x · Wᵀ plus bias for each position, then stores each head's slice as halves in
// head-major order, so out holds heads blocks of positions rows of width values. With 6 heads, 384
// columns and so width 64, position 10 of head 2 starts at (2 · positions + 10) · 64.
void projectHeads(ThreadPool &pool, const float *x, int positions, const Linear &l, int heads, uint16_t *out,
                  Buffer &packed)
{
    const auto in = static_cast<int>(l.weight.cols);
    const auto columns = static_cast<int>(l.weight.rows);
    const auto width = static_cast<size_t>(columns / heads);
    const auto rowLength = static_cast<size_t>(columns);
    const Kernels &kernels = activeKernels();
    const auto toHalf = kernels.floatToHalf;
    const size_t panels
        = (rowLength + static_cast<size_t>(kernels.panelWidth) - 1) / static_cast<size_t>(kernels.panelWidth);
    if (packed.size() < packedSize(kernels, columns, in))
        packed.resize(packedSize(kernels, columns, in));
    // W once for every block of rows (widened on the way when it is halves), then blocks of rows
    // through all of it, each row cut into its heads as halves.
    const ProductOperand w = weightOperand(l.weight);
    // One panel per task. Every row block reads all of the panels, so this pass must finish before
    // the next one begins.
    pool.parallelFor(panels, 1, [&](size_t first, size_t last) {
        kernels.packPanels(w, columns, in, first, last, packed.data());
    });
    // Four tiles of rows per task, with their full output rows kept in the thread's block before
    // conversion.
    const size_t rowsPerTask = 4 * static_cast<size_t>(kernels.rowsPerTile);
    const size_t rowBlocks = (static_cast<size_t>(positions) + rowsPerTask - 1) / rowsPerTask;
    pool.parallelFor(rowBlocks, 1, [&](size_t first, size_t last) {
        float *const block = taskBlock(rowsPerTask * rowLength);
        for (size_t task = first; task < last; ++task) {
            const size_t row = task * rowsPerTask;
            const auto rows = static_cast<int>(std::min(rowsPerTask, static_cast<size_t>(positions) - row));
            kernels.multiplyPanels(x + row * size_t(in), size_t(in), rows, in, 1.0f, packed.data(), columns, 0,
                                   panels, block, rowLength);
            for (int r = 0; r < rows; ++r) {
                float *values = block + static_cast<size_t>(r) * rowLength;
                if (l.bias) {
                    for (size_t c = 0; c < rowLength; ++c)
                        values[c] += l.bias[c];
                }
                for (size_t h = 0; h < static_cast<size_t>(heads); ++h) {
                    // The destination is head h, position row + r, so consecutive positions of one
                    // head lie next to each other.
                    toHalf(values + h * width, out + (h * static_cast<size_t>(positions) + row + size_t(r)) * width,
                           width);
                }
            }
        }
    });
}

namespace {

// One query over every position: each task a block of one head's positions, its scores kept in
// the core's cache and its softmax local (its maximum and sum beside the weighted values), the
// blocks then merged per head: one pass of the pool, with tasks enough for every thread even
// where the model has fewer heads than the machine has cores.
void attendOneQuery(ThreadPool &pool, const float *q, const HalfHeads &kv, float *out, Buffer &scratch)
{
    const auto heads = static_cast<size_t>(kv.heads);
    const auto dh = static_cast<size_t>(kv.headDim);
    const auto positions = static_cast<size_t>(kv.positions);
    const Kernels &k = activeKernels();
    constexpr size_t shortestBlock = 64;
    // Aims for two tasks per thread across all heads, while keeping blocks at 64 positions or
    // more. With 8 threads and 6 heads, ceil(16 / 6) = 3 blocks per head: 1500 positions allow up
    // to 23, so 3 stands, but 100 positions allow only 1.
    const size_t perHead = std::clamp<size_t>((2 * static_cast<size_t>(pool.threadCount()) + heads - 1) / heads, 1,
                                              std::max<size_t>(1, positions / shortestBlock));
    const size_t blockLength = (positions + perHead - 1) / perHead;
    // The block count is recounted from the rounded-up length so that no block starts past the
    // last position. With 1500 positions and 3 blocks per head, blocks are 500 long.
    const size_t blocks = (positions + blockLength - 1) / blockLength;
    // Per block: the weighted values, then the block's maximum score and its sum of exponentials.
    const size_t partialSize = dh + 2;
    const size_t d = heads * dh;
    // scratch holds the d scaled query values, followed by one partial of dh + 2 floats per head
    // and block, indexed by the task number.
    scratch.resize(d + heads * blocks * partialSize);
    float *scaled = scratch.data();
    float *partials = scratch.data() + d;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    // The query is scaled once here, so every block's scores are already divided by the square
    // root of dh.
    for (size_t i = 0; i < d; ++i)
        scaled[i] = q[i] * scale;
    pool.parallelFor(heads * blocks, 1, [&](size_t first, size_t last) {
        // One per thread, grown to blockLength and kept across calls.
        thread_local Buffer scores;
        if (scores.size() < blockLength)
            scores.resize(blockLength);
        for (size_t task = first; task < last; ++task) {
            const size_t h = task / blocks;
            const size_t begin = (task % blocks) * blockLength;
            const size_t count = std::min(blockLength, positions - begin);
            // Keys and values are laid out head-major as positions rows of dh, so this offset
            // points at row begin of head h. The offset is counted in elements and only then
            // passed on as bytes.
            const size_t rowOffset = (h * positions + begin) * dh;
            k.halfGemv(reinterpret_cast<const unsigned char *>(kv.keys + rowOffset), dh, 0, count, scaled + h * dh,
                       scores.data());
            const float maximum = k.maximum(scores.data(), count);
            float *partial = partials + task * partialSize;
            // The block's sum is taken against its own maximum. Both are kept so the merge below
            // can rescale blocks that had different maxima.
            partial[dh + 1] = k.expSum(scores.data(), static_cast<int>(count), maximum);
            partial[dh] = maximum;
            k.halfWeightedRowSum(reinterpret_cast<const unsigned char *>(kv.values + rowOffset), count, scores.data(),
                                 dh, partial);
        }
    });
    // Merged on the calling thread after the pool pass. Each block is weighted by exp(its maximum
    // − the head's maximum): block maxima of 2 and 5 give weights of about 0.0498 and 1. The
    // weighted value sums are then divided by the equally weighted sum of exponentials.
    for (size_t h = 0; h < heads; ++h) {
        const float *head = partials + h * blocks * partialSize;
        float maximum = -std::numeric_limits<float>::infinity();
        for (size_t b = 0; b < blocks; ++b)
            maximum = std::fmax(maximum, head[b * partialSize + dh]);
        float *o = out + h * dh;
        std::fill(o, o + dh, 0.0f);
        float sum = 0.0f;
        for (size_t b = 0; b < blocks; ++b) {
            const float *partial = head + b * partialSize;
            const float weight = std::exp(partial[dh] - maximum);
            sum += weight * partial[dh + 1];
            for (size_t c = 0; c < dh; ++c)
                o[c] += weight * partial[c];
        }
        const float inverse = 1.0f / sum;
        for (size_t c = 0; c < dh; ++c)
            o[c] *= inverse;
    }
}

} // namespace

// Attends to all kv.positions for each query; no causal limit is applied on either path. q and out
// have n rows of heads · headDim values.
void attendHalfHeads(ThreadPool &pool, const float *q, int n, const HalfHeads &kv, float *out, Buffer &scratch)
{
    const auto dh = static_cast<size_t>(kv.headDim);
    const size_t d = static_cast<size_t>(kv.heads) * dh;
    if (n <= halfRowsLimit) {
        // A start's few tokens: each as a single one, reading the halves without widening them.
        for (int r = 0; r < n; ++r)
            attendOneQuery(pool, q + static_cast<size_t>(r) * d, kv, out + static_cast<size_t>(r) * d, scratch);
        return;
    }
    // A long prompt: two products per head and block of query rows, as the f32 attention does,
    // the head's keys and values widened as they are packed.
    const auto positions = static_cast<size_t>(kv.positions);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    const Kernels &k = activeKernels();
    // 128 query rows per task, so a task's block holds 128 · positions scores.
    constexpr size_t rowsPerTask = 128;
    const size_t rowBlocks = (static_cast<size_t>(n) + rowsPerTask - 1) / rowsPerTask;
    pool.parallelFor(static_cast<size_t>(kv.heads) * rowBlocks, 1, [&](size_t first, size_t last) {
        float *const block = taskBlock(rowsPerTask * positions);
        for (size_t task = first; task < last; ++task) {
            const size_t h = task / rowBlocks;
            const size_t row = (task % rowBlocks) * rowsPerTask;
            const auto rows = static_cast<int>(std::min(rowsPerTask, static_cast<size_t>(n) - row));
            // Element offset of head h's first key and value row, with positions rows of dh per
            // head.
            const size_t head = h * positions * dh;
            const ProductOperand keys {.halves = reinterpret_cast<const unsigned char *>(kv.keys + head),
                                       .stride = dh,
                                       .transposed = true};
            const ProductOperand values {.halves = reinterpret_cast<const unsigned char *>(kv.values + head),
                                         .stride = dh};
            // The same offset locates the block's first row and this head's columns in both q and
            // out, since both use a row stride of d.
            const size_t offset = row * d + h * dh;
            multiply(k, rows, kv.positions, kv.headDim, scale, q + offset, d, keys, block, positions);
            for (int i = 0; i < rows; ++i)
                k.softmax(block + static_cast<size_t>(i) * positions, kv.positions);
            multiply(k, rows, kv.headDim, kv.positions, 1.0f, block, positions, values, out + offset, d);
        }
    });
}

} // namespace whisper::layers
