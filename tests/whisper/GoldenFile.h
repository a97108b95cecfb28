// The float64 goldens of the fixture models (tests/whisper/data/generate_goldens.py): named
// arrays of f32 or i32 values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace whisper::test {

struct GoldenArray
{
    std::vector<uint32_t> dims; // slowest first
    std::vector<float> f32;
    std::vector<int32_t> i32;
};

class GoldenFile
{
public:
    // Throws std::runtime_error for a file that cannot be read whole.
    explicit GoldenFile(const std::string &path);

    const GoldenArray &operator[](const std::string &name) const;

private:
    std::map<std::string, GoldenArray> m_arrays;
};

// A file of tests/whisper/data.
std::string testDataFile(const std::string &name);

} // namespace whisper::test
