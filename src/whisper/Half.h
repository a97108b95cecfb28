// IEEE half-precision values as model files store them, widened to f32 exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace whisper {

float halfToFloat(uint16_t half);
// Widens count halves read from bytes of any alignment (a mapped file has no padding).
void halfToFloat(const unsigned char *halves, float *out, size_t count);
// The nearest half (ties to even), as the processor's conversion rounds: beyond the largest
// finite half, infinity; NaN stays NaN.
uint16_t floatToHalf(float value);

} // namespace whisper
