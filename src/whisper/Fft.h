// A mixed-radix fast Fourier transform for lengths made of the factors 2, 3, 4 and 5 (400 = 4·4·5·5),
// in double precision: the spectrogram needs no more than one length.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace whisper {

class Fft
{
public:
    // Throws std::invalid_argument when size has another prime factor.
    explicit Fft(size_t size);

    size_t size() const { return m_size; }
    // out[k] = Σ in[j]·e^(−2πi·jk/size); in and out must not overlap.
    void transform(const std::complex<double> *in, std::complex<double> *out) const;

private:
    void recurse(const std::complex<double> *in, size_t stride, std::complex<double> *out, size_t n,
                 size_t factor) const;

    size_t m_size;
    std::vector<size_t> m_factors;
    std::vector<std::complex<double>> m_twiddles; // e^(−2πi·e/size)
};

} // namespace whisper
