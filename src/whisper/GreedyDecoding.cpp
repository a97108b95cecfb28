#include "whisper/GreedyDecoding.h"

#include <algorithm>
#include <limits>

namespace whisper {

std::vector<int32_t> greedyInitialTokens(const SpecialTokens &special)
{
    std::vector<int32_t> tokens {special.sot};
    if (special.multilingual) {
        tokens.push_back(special.languageToken("en").value_or(special.firstLanguage));
        tokens.push_back(special.transcribe);
    }
    tokens.push_back(special.noTimestamps);
    return tokens;
}

GreedyResult decodeGreedy(Decoder &decoder, const Tokenizer &tokenizer, std::span<const int32_t> nonSpeech,
                          int maxTokens)
{
    const SpecialTokens &special = tokenizer.specialTokens();
    std::vector<int32_t> forbidden(nonSpeech.begin(), nonSpeech.end());
    forbidden.insert(forbidden.end(), {special.transcribe, special.translate, special.sot, special.startOfPrev,
                                       special.startOfLm, special.noSpeech});
    std::vector<int32_t> blank = tokenizer.encode(" ");
    blank.push_back(special.eot);

    const std::vector<int32_t> initial = greedyInitialTokens(special);
    std::span<const float> logits = decoder.start(initial);
    logits = logits.subspan((initial.size() - 1) * static_cast<size_t>(decoder.vocabularySize()));

    GreedyResult result;
    std::vector<float> scores;
    for (int step = 0; step < maxTokens; ++step) {
        scores.assign(logits.begin(), logits.end());
        constexpr float never = -std::numeric_limits<float>::infinity();
        for (int32_t id : forbidden)
            scores[static_cast<size_t>(id)] = never;
        if (step == 0) {
            for (int32_t id : blank)
                scores[static_cast<size_t>(id)] = never;
        }
        const auto best = static_cast<int32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        result.tokens.push_back(best);
        if (best == special.eot || step + 1 == maxTokens)
            break;
        logits = decoder.next(best);
    }

    std::vector<int32_t> text;
    for (int32_t id : result.tokens) {
        if (special.isText(id))
            text.push_back(id);
    }
    std::string decoded = tokenizer.decode(text);
    const auto first = decoded.find_first_not_of(" \t\n\r");
    const auto last = decoded.find_last_not_of(" \t\n\r");
    result.text = first == std::string::npos ? std::string() : decoded.substr(first, last - first + 1);
    return result;
}

} // namespace whisper
