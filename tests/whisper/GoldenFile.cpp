/*
 * Parses a golden file into named arrays. After the four bytes "QWG1" and an array count, each
 * array gives a name length, the name, a type, a rank, that many dimensions and then its values,
 * all as 4-byte host-order words. Type 1 fills i32 and every other type fills f32. Lookup by name
 * throws for an absent array.
 */
#include "GoldenFile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace whisper::test {

GoldenFile::GoldenFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    const auto take = [&](size_t count) {
        // at never exceeds bytes.size(), so the subtraction can't wrap, and asking past the end
        // throws instead of reading.
        if (count > bytes.size() - at)
            throw std::runtime_error(path + " is truncated");
        const char *p = bytes.data() + at;
        at += count;
        return p;
    };
    const auto u32 = [&] {
        uint32_t v;
        std::memcpy(&v, take(4), 4);
        return v;
    };
    // A file that can't be opened reads as empty, so it is reported here as not a golden file
    // rather than as truncated.
    if (bytes.size() < 8 || std::string(take(4), 4) != "QWG1")
        throw std::runtime_error(path + " is not a golden file");
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t nameLength = u32();
        std::string name(take(nameLength), nameLength);
        const uint32_t type = u32();
        const uint32_t rank = u32();
        GoldenArray array;
        // A rank of 0 multiplies no dimensions and leaves one element.
        size_t elements = 1;
        for (uint32_t r = 0; r < rank; ++r) {
            array.dims.push_back(u32());
            elements *= array.dims.back();
        }
        if (type == 1) {
            array.i32.resize(elements);
            std::memcpy(array.i32.data(), take(elements * 4), elements * 4);
        } else {
            array.f32.resize(elements);
            std::memcpy(array.f32.data(), take(elements * 4), elements * 4);
        }
        // std::map::emplace keeps the first of two arrays with the same name.
        m_arrays.emplace(std::move(name), std::move(array));
    }
}

const GoldenArray &GoldenFile::operator[](const std::string &name) const
{
    const auto it = m_arrays.find(name);
    if (it == m_arrays.end())
        throw std::runtime_error("no golden array " + name);
    return it->second;
}

// QUILL_WHISPER_TEST_DATA is a folder path the build defines.
std::string testDataFile(const std::string &name) { return std::string(QUILL_WHISPER_TEST_DATA) + "/" + name; }

} // namespace whisper::test
