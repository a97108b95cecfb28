/*
 * Sets the greedy path's options and runs one greedy decode. Each step copies the last logits,
 * filters them with the policy's LogitFilter given the tokens so far, and appends and feeds back
 * the highest score. This repeats until eot or the length limit, and the chosen text tokens are
 * then decoded and trimmed.
 */
#include "whisper/GreedyDecoding.h"

#include "whisper/DecodingPolicy.h"

#include <algorithm>

namespace whisper {

DecodingOptions greedyOptions(bool timestamps)
{
    DecodingOptions options;
    options.withoutTimestamps = !timestamps;
    options.suppressBlank = true;
    options.suppressNonSpeech = true;
    return options;
}

GreedyResult decodeGreedy(Decoder &decoder, const Tokenizer &tokenizer, const DecodingOptions &options)
{
    const SpecialTokens &special = tokenizer.specialTokens();
    const LogitFilter filter(special, options, nonSpeechTokens(tokenizer));
    const InitialTokens initial = initialTokens(special, options, special.languageToken("en"), {});
    const int sampleLength = effectiveSampleLength(options.sampleLength);

    std::span<const float> logits = decoder.start(initial.tokens);
    // start yields one row of vocabularySize logits per initial token, and only the last row is
    // kept. For example, 4 initial tokens skip 3 rows.
    logits = logits.subspan((initial.tokens.size() - 1) * static_cast<size_t>(decoder.vocabularySize()));
    GreedyResult result;
    std::vector<float> scores;
    for (int step = 0; step < sampleLength; ++step) {
        // The scores are a copy because the filter edits them, while logits belongs to the
        // decoder.
        scores.assign(logits.begin(), logits.end());
        filter.apply(scores, result.tokens);
        // On ties, max_element takes the lowest id.
        const auto best = static_cast<int32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        result.tokens.push_back(best);
        // Stopping before next means the decoder never runs a token whose logits would go unused.
        if (best == special.eot || step + 1 == sampleLength)
            break;
        logits = decoder.next(best);
    }

    std::vector<int32_t> text;
    for (int32_t id : result.tokens) {
        if (special.isText(id))
            text.push_back(id);
    }
    const std::string decoded = tokenizer.decode(text);
    const auto first = decoded.find_first_not_of(" \t\n\r");
    const auto last = decoded.find_last_not_of(" \t\n\r");
    // Text that is empty or all whitespace becomes an empty string.
    result.text = first == std::string::npos ? std::string() : decoded.substr(first, last - first + 1);
    return result;
}

} // namespace whisper
