#include "whisper/Half.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace whisper {

namespace {

float widen(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits = 0;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: shift until the leading one becomes the implicit bit.
        uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    } else {
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

// Every half value once: a table lookup beats the bit work in the conversion loops.
const std::array<float, 65536> &table()
{
    static const std::unique_ptr<std::array<float, 65536>> values = [] {
        auto t = std::make_unique<std::array<float, 65536>>();
        for (uint32_t i = 0; i < 65536; ++i)
            (*t)[i] = widen(static_cast<uint16_t>(i));
        return t;
    }();
    return *values;
}

} // namespace

float halfToFloat(uint16_t half) { return table()[half]; }

void halfToFloat(const unsigned char *halves, float *out, size_t count)
{
    const auto &t = table();
    for (size_t i = 0; i < count; ++i) {
        uint16_t h = 0;
        std::memcpy(&h, halves + 2 * i, sizeof h);
        out[i] = t[h];
    }
}

uint16_t floatToHalf(float value)
{
    const auto bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return sign | 0x7e00u;
    // 65520 and above round past 65504, the largest finite half.
    if (magnitude >= 0x477ff000u)
        return sign | 0x7c00u;
    if (magnitude < 0x38800000u) {
        // Below the smallest normal half: a multiple of 2^-24, rounded to even by the FPU's mode;
        // 1024 units is that smallest normal, encoded alike.
        const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 16777216.0f);
        return sign | static_cast<uint16_t>(units);
    }
    // Rebias the exponent (127 → 15) and drop 13 mantissa bits, ties to even; a carry out of the
    // mantissa raises the exponent as it should.
    const uint32_t rebiased = magnitude - (112u << 23);
    return sign | static_cast<uint16_t>((rebiased + 0xfffu + ((rebiased >> 13) & 1u)) >> 13);
}

} // namespace whisper
