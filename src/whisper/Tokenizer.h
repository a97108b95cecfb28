// Text to token ids and back, on a model's vocabulary: the text is split into words, numbers,
// punctuation runs and spaces, each piece's UTF-8 bytes merged pair by pair (the pair whose
// join ranks lowest first); an id is a rank. Safe to use from several threads at once.
#pragma once

#include "whisper/SpecialTokens.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace whisper {

class Tokenizer
{
public:
    // vocabulary: entry i holds the bytes of token i; those below eot are ranked, the rest
    // ignored. Throws ModelFileError when a single byte has no token, so some text could not
    // be encoded.
    Tokenizer(const std::vector<std::string> &vocabulary, int32_t nVocab);
    ~Tokenizer();
    Tokenizer(const Tokenizer &) = delete;
    Tokenizer &operator=(const Tokenizer &) = delete;

    const SpecialTokens &specialTokens() const { return m_special; }

    // UTF-8 text, special tokens' names in it staying plain text; invalid bytes are read as U+FFFD.
    std::vector<int32_t> encode(std::string_view text) const;
    // The text of the text tokens, joined as bytes and then read as UTF-8 (a token may hold
    // part of a character); invalid bytes become U+FFFD. With includeSpecial, special tokens
    // appear by name ("<|endoftext|>"); ids out of range are always left out.
    std::string decode(std::span<const int32_t> ids, bool includeSpecial = false) const;
    // The raw bytes of a text token; empty for any other id.
    std::string_view tokenBytes(int32_t id) const;

    // Valid UTF-8: each maximal invalid sequence replaced by U+FFFD.
    static std::string sanitizeUtf8(std::string_view bytes);

private:
    void encodePiece(std::string_view piece, std::vector<int32_t> &ids) const;
    int32_t rank(std::string_view bytes) const;

    struct Pattern;

    SpecialTokens m_special;
    std::vector<std::string> m_tokens; // the text tokens, by id
    std::unordered_map<std::string_view, int32_t> m_ranks; // views into m_tokens
    std::unique_ptr<Pattern> m_pattern;
};

} // namespace whisper
