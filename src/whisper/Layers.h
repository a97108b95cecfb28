// The transformer's building blocks over row-major f32 activations, every product through BLAS
// with f32 accumulation. Internal to the encoder and decoder.
#pragma once

#include "whisper/Model.h"

#include <cstddef>
#include <vector>

namespace whisper::layers {

// y[n × out] = x[n × in] · Wᵀ + b; one row goes through a matrix-vector product.
void linear(const float *x, int n, const Linear &l, float *y, std::vector<float> &scratch);
// Per row: (x − mean) / √(var + 1e-5) · gain + bias.
void layerNorm(const float *x, int n, int d, const LayerNormWeights &w, float *y);
// The exact form, x · Φ(x).
void gelu(float *x, size_t count);
void add(float *x, const float *y, size_t count);

// Multi-head attention of n queries over m keys and values, each [rows × d] with the heads side
// by side; out is [n × d]. With causal, query i sees keys 0 … firstQuery + i only.
void attention(const float *q, int n, const float *k, const float *v, int m, int d, int heads, bool causal,
               int firstQuery, float *out, std::vector<float> &scores);

} // namespace whisper::layers
