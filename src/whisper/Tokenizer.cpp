/*
 * Splits text into pieces with one regular expression, then encodes each piece by byte-pair merges
 * in which a token's vocabulary index is its rank. Decoding joins token bytes and repairs invalid
 * UTF-8. The constructor keeps only the ids below eot as text tokens and requires a token for
 * every single byte, so any piece can be encoded. The compiled pattern is built once per tokenizer
 * and shared by every encode call.
 */
#include "whisper/Tokenizer.h"

#include "whisper/ModelFile.h"

// pcre2.h needs this width defined before it is included, to select the 8-bit function names used
// below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <limits>
#include <stdexcept>

namespace whisper {

namespace {

// Words with an optional leading space, numbers, punctuation runs, and spaces, where a run of
// spaces before a word leaves its last space to the word.
constexpr char splitPattern[] = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

} // namespace

struct Tokenizer::Pattern
{
    pcre2_code *code = nullptr;

    Pattern()
    {
        int error = 0;
        PCRE2_SIZE errorOffset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(splitPattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &errorOffset, nullptr);
        if (!code)
            throw std::logic_error("the split pattern does not compile");
        // Only a speed-up: matching works the same without it.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code); }
};

Tokenizer::Tokenizer(const std::vector<std::string> &vocabulary, int32_t nVocab)
    : m_special(SpecialTokens::forVocabularySize(nVocab))
    , m_pattern(std::make_unique<Pattern>())
{
    // Ids from eot on are left to the special tokens; a shorter vocabulary just gives fewer text
    // tokens.
    const size_t textCount = std::min(vocabulary.size(), static_cast<size_t>(m_special.eot));
    m_tokens.assign(vocabulary.begin(), vocabulary.begin() + static_cast<std::ptrdiff_t>(textCount));
    m_ranks.reserve(textCount);
    for (size_t id = 0; id < textCount; ++id) // a repeated entry keeps its lowest rank
        m_ranks.emplace(m_tokens[id], static_cast<int32_t>(id));
    // encodePiece can end with single-byte parts, so each of the 256 bytes needs a rank; without
    // one, rank would return the int32 maximum as an id.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        if (!m_ranks.contains(std::string_view(&c, 1)))
            throw ModelFileError("the vocabulary has no token for byte " + std::to_string(byte));
    }
}

Tokenizer::~Tokenizer() = default;

int32_t Tokenizer::rank(std::string_view bytes) const
{
    const auto found = m_ranks.find(bytes);
    return found == m_ranks.end() ? std::numeric_limits<int32_t>::max() : found->second;
}

void Tokenizer::encodePiece(std::string_view piece, std::vector<int32_t> &ids) const
{
    // A piece that is already a token skips merging.
    if (const auto whole = m_ranks.find(piece); whole != m_ranks.end()) {
        ids.push_back(whole->second);
        return;
    }
    // Part boundaries: part i is piece[starts[i], starts[i + 1]).
    std::vector<size_t> starts(piece.size() + 1);
    for (size_t i = 0; i <= piece.size(); ++i)
        starts[i] = i;
    constexpr int32_t none = std::numeric_limits<int32_t>::max();
    // pairRanks[i]: the rank of parts i and i + 1 joined.
    const auto pairRank = [&](size_t i) {
        // The last part has no neighbour to join, so its entry is always none.
        return i + 2 < starts.size() ? rank(piece.substr(starts[i], starts[i + 2] - starts[i])) : none;
    };
    std::vector<int32_t> pairRanks(starts.size() - 1);
    for (size_t i = 0; i < pairRanks.size(); ++i)
        pairRanks[i] = pairRank(i);
    // Each round merges the adjacent pair with the lowest rank, the leftmost on ties, by dropping
    // the boundary between them; only the two pair ranks touching that boundary are recomputed.
    // For "abc" with "ab" ranked 5 and "bc" ranked 3, b and c merge first, giving a|bc. The loop
    // stops at one part or when no pair is a token.
    while (starts.size() > 2) {
        size_t best = 0;
        for (size_t i = 1; i + 2 < starts.size(); ++i) {
            if (pairRanks[i] < pairRanks[best])
                best = i;
        }
        if (pairRanks[best] == none)
            break;
        starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        pairRanks.erase(pairRanks.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        pairRanks[best] = pairRank(best);
        if (best > 0)
            pairRanks[best - 1] = pairRank(best - 1);
    }
    // Every remaining part is a token: a single byte, or a pair whose rank was found.
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        ids.push_back(rank(piece.substr(starts[i], starts[i + 1] - starts[i])));
}

std::vector<int32_t> Tokenizer::encode(std::string_view text) const
{
    // The match below passes PCRE2_NO_UTF_CHECK, which needs valid UTF-8; sanitizing first
    // guarantees it.
    const std::string valid = sanitizeUtf8(text);
    std::vector<int32_t> ids;
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(m_pattern->code, nullptr);
    if (!match)
        throw std::bad_alloc();
    const auto subject = reinterpret_cast<PCRE2_SPTR>(valid.data());
    size_t offset = 0;
    while (offset < valid.size()) {
        const int found
            = pcre2_match(m_pattern->code, subject, valid.size(), offset, PCRE2_NO_UTF_CHECK, match, nullptr);
        if (found < 0)
            break; // "\s+" and the classes between them cover every character: unreachable
        const PCRE2_SIZE *vector = pcre2_get_ovector_pointer(match);
        if (vector[1] <= vector[0]) {
            offset = vector[0] + 1; // an empty match cannot happen either; never loop
            continue;
        }
        encodePiece(std::string_view(valid).substr(vector[0], vector[1] - vector[0]), ids);
        offset = vector[1];
    }
    pcre2_match_data_free(match);
    return ids;
}

std::string Tokenizer::decode(std::span<const int32_t> ids, bool includeSpecial) const
{
    std::string text;
    std::string bytes;
    for (int32_t id : ids) {
        // Ids past the text tokens are emitted as special names only when includeSpecial is set
        // and the name is non-empty; otherwise they are dropped.
        if (id >= 0 && static_cast<size_t>(id) < m_tokens.size()) {
            bytes += m_tokens[static_cast<size_t>(id)];
        } else if (includeSpecial) {
            const std::string name = m_special.text(id);
            if (!name.empty()) {
                // Pending bytes are sanitized before the name, so a character split across
                // consecutive tokens still decodes whole, but a special token between its halves
                // leaves each half replaced.
                text += sanitizeUtf8(bytes);
                bytes.clear();
                text += name;
            }
        }
    }
    text += sanitizeUtf8(bytes);
    return text;
}

std::string_view Tokenizer::tokenBytes(int32_t id) const
{
    if (id < 0 || static_cast<size_t>(id) >= m_tokens.size())
        return {};
    return m_tokens[static_cast<size_t>(id)];
}

// Valid sequences are copied unchanged. An invalid lead byte becomes one U+FFFD. So does the
// longest valid start of a cut-off sequence: E2 82 41 becomes one replacement, then "A".
std::string Tokenizer::sanitizeUtf8(std::string_view bytes)
{
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        // E0 and F0 raise the second byte's floor to exclude overlong forms; F4 lowers its ceiling
        // so nothing exceeds U+10FFFF.
        unsigned char low = 0x80, high = 0xBF; // the valid range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        // C0, C1, F5 to FF and stray continuation bytes reach here.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid start of a sequence is replaced as one.
        size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const unsigned char next = byteAt(i + taken);
            const unsigned char from = taken == 1 ? low : 0x80;
            const unsigned char to = taken == 1 ? high : 0xBF;
            if (next < from || next > to)
                break;
            ++taken;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out += replacement;
        i += taken;
    }
    return out;
}

} // namespace whisper
