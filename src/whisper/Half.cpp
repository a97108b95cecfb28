#include "whisper/Half.h"

#include <array>
#include <bit>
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

} // namespace whisper
