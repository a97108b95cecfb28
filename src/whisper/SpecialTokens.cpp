/*
 * Derives the id of every special token from the vocabulary size alone, and maps those ids back to
 * language codes and to their bracketed text forms. forVocabularySize lays the ids out one after
 * another from eot. The other methods only read those fields and the fixed table of language
 * codes.
 */
#include "whisper/SpecialTokens.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace whisper {

namespace {

// The models' language tokens in order; large-v3 adds the last.
constexpr std::array<std::string_view, 100> languageCodes {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Text tokens, eot and sot, the languages, six task and marker tokens, the timestamps.
constexpr int32_t nonLanguageTokens(int32_t textTokens) { return textTokens + 2 + 6 + SpecialTokens::timestampCount; }

} // namespace

// For nVocab 51865, eot is 50257 and sot is 50258, and the languages start at 50259. Non-language
// tokens number 50257 + 2 + 6 + 1501 = 51766, so languageCount is 99. That puts translate at
// 50358, noTimestamps at 50363, and the timestamps at 50364 through 51864.
SpecialTokens SpecialTokens::forVocabularySize(int32_t nVocab)
{
    if (nVocab < 51864 || nVocab > 51866)
        throw std::invalid_argument("no model has a vocabulary of " + std::to_string(nVocab) + " tokens");
    SpecialTokens t;
    t.multilingual = nVocab != 51864;
    t.vocabularySize = nVocab;
    t.eot = t.multilingual ? 50257 : 50256;
    t.sot = t.eot + 1;
    t.firstLanguage = t.sot + 1;
    // The English-only size 51864 also yields 99 language slots, and 51866 yields 100.
    t.languageCount = nVocab - nonLanguageTokens(t.eot);
    t.translate = t.firstLanguage + t.languageCount;
    t.transcribe = t.translate + 1;
    t.startOfLm = t.transcribe + 1;
    t.startOfPrev = t.startOfLm + 1;
    t.noSpeech = t.startOfPrev + 1;
    t.noTimestamps = t.noSpeech + 1;
    t.firstTimestamp = t.noTimestamps + 1;
    return t;
}

double SpecialTokens::timestampSeconds(int32_t id) const
{
    // For example, firstTimestamp + 150 gives 150 × 0.02 = 3.0 seconds.
    return isTimestamp(id) ? (id - firstTimestamp) * secondsPerTimestamp : 0.0;
}

std::optional<int32_t> SpecialTokens::languageToken(std::string_view code) const
{
    // English-only models keep the language slots but never use them.
    if (!multilingual)
        return std::nullopt;
    // Bounding the loop by languageCount keeps a 99-language model from matching the table's last
    // code.
    for (int32_t i = 0; i < languageCount && i < static_cast<int32_t>(languageCodes.size()); ++i) {
        if (languageCodes[static_cast<size_t>(i)] == code)
            return firstLanguage + i;
    }
    return std::nullopt;
}

std::string_view SpecialTokens::languageCode(int32_t id) const
{
    const int32_t index = id - firstLanguage;
    // Ids below firstLanguage give a negative index and are rejected here along with ids past the
    // languages.
    if (index < 0 || index >= languageCount || index >= static_cast<int32_t>(languageCodes.size()))
        return {};
    return languageCodes[static_cast<size_t>(index)];
}

std::string SpecialTokens::text(int32_t id) const
{
    if (id == eot)
        return "<|endoftext|>";
    if (id == sot)
        return "<|startoftranscript|>";
    if (id >= firstLanguage && id < translate) {
        const std::string_view code = languageCode(id);
        return "<|" + std::string(code) + "|>";
    }
    if (id == translate)
        return "<|translate|>";
    if (id == transcribe)
        return "<|transcribe|>";
    if (id == startOfLm)
        return "<|startoflm|>";
    if (id == startOfPrev)
        return "<|startofprev|>";
    if (id == noSpeech)
        return "<|nospeech|>";
    if (id == noTimestamps)
        return "<|notimestamps|>";
    if (isTimestamp(id)) {
        // The longest timestamp text, "<|30.00|>", is 9 characters, so it fits with its
        // terminator.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "<|%.2f|>", timestampSeconds(id));
        return buffer;
    }
    // Text tokens and ids outside the vocabulary reach this point and get an empty string.
    return {};
}

} // namespace whisper
