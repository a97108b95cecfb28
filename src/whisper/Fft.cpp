/*
 * Builds a mixed-radix transform. The constructor splits the length into radices, taking fours
 * before twos, and tabulates size twiddles once. transform then recurses through the factor list,
 * one radix per level, reading that single table with a stride.
 */
#include "whisper/Fft.h"

#include <array>
#include <numbers>
#include <stdexcept>

namespace whisper {

Fft::Fft(size_t size)
    : m_size(size)
{
    if (size == 0)
        throw std::invalid_argument("an FFT needs at least one point");
    size_t rest = size;
    // For example, 400 gives 4, 4, 5, 5 and 8 gives 4, 2, so a 2 appears at most once.
    for (size_t p : {4, 2, 3, 5}) {
        while (rest % p == 0) {
            m_factors.push_back(p);
            rest /= p;
        }
    }
    if (rest != 1)
        throw std::invalid_argument("FFT length " + std::to_string(size) + " has a prime factor above 5");
    // Length 1 gets the factor 1, so the recursion still has one level that copies in to out.
    if (m_factors.empty())
        m_factors.push_back(1);
    m_twiddles.resize(size);
    for (size_t e = 0; e < size; ++e) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(e) / static_cast<double>(size);
        m_twiddles[e] = {std::cos(angle), std::sin(angle)};
    }
}

void Fft::transform(const std::complex<double> *in, std::complex<double> *out) const { recurse(in, 1, out, m_size, 0); }

// Decimation in time: the p interleaved sub-sequences are transformed into consecutive blocks
// of out, then combined in place, X[k + q·m] = Σ_r W_n^(r·(k + q·m)) · Y_r[k].
void Fft::recurse(const std::complex<double> *in, size_t stride, std::complex<double> *out, size_t n,
                  size_t factor) const
{
    const size_t p = m_factors[factor];
    const size_t m = n / p;
    if (m == 1) {
        for (size_t q = 0; q < p; ++q)
            out[q] = in[q * stride];
    } else {
        for (size_t r = 0; r < p; ++r)
            recurse(in + r * stride, stride * p, out + r * m, m, factor + 1);
    }
    // step = size / n makes entry e·step (mod size) equal W_n^e. For example, at n = 100 of 400,
    // step is 4.
    const size_t step = m_size / n;
    std::array<std::complex<double>, 5> y;
    for (size_t k = 0; k < m; ++k) {
        // The p inputs for each k are copied to y first because that k's outputs overwrite exactly
        // those slots. y's five entries cover the largest radix.
        for (size_t r = 0; r < p; ++r)
            y[r] = out[r * m + k];
        for (size_t q = 0; q < p; ++q) {
            const size_t index = k + q * m;
            std::complex<double> sum = y[0];
            for (size_t r = 1; r < p; ++r)
                sum += y[r] * m_twiddles[(r * index * step) % m_size];
            out[index] = sum;
        }
    }
}

} // namespace whisper
