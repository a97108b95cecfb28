// The ids of the tokens that are not text. Files never store them: they follow from the
// vocabulary size (51864 English-only; 51865 and 51866 multilingual, the latter with one
// language more).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace whisper {

struct SpecialTokens
{
    static constexpr int32_t timestampCount = 1501; // <|0.00|> … <|30.00|>
    static constexpr double secondsPerTimestamp = 0.02;

    bool multilingual = false;
    int32_t eot = 0; // also the number of text tokens
    int32_t sot = 0;
    int32_t firstLanguage = 0;
    int32_t languageCount = 0;
    int32_t translate = 0;
    int32_t transcribe = 0;
    int32_t startOfLm = 0;
    int32_t startOfPrev = 0;
    int32_t noSpeech = 0;
    int32_t noTimestamps = 0;
    int32_t firstTimestamp = 0;
    int32_t vocabularySize = 0;

    // Throws std::invalid_argument for a size no model has.
    static SpecialTokens forVocabularySize(int32_t nVocab);

    bool isText(int32_t id) const { return id >= 0 && id < eot; }
    bool isTimestamp(int32_t id) const { return id >= firstTimestamp && id < vocabularySize; }
    int32_t timestamp(int32_t index) const { return firstTimestamp + index; }
    // Seconds of a timestamp token; 0 for any other.
    double timestampSeconds(int32_t id) const;
    // The token of a language code ("en"); none when the model has no such language.
    std::optional<int32_t> languageToken(std::string_view code) const;
    // The code of a language token; empty for any other.
    std::string_view languageCode(int32_t id) const;
    // "<|endoftext|>", "<|en|>", "<|0.02|>"…; empty for a text token or an id out of range.
    std::string text(int32_t id) const;
};

} // namespace whisper
