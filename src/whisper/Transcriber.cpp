/*
 * Runs the decoding loop over a whole recording. transcribe walks the clips forward from a seek
 * position and asks the WindowDecoder to encode each window. It then calls decodeWindow once per
 * temperature until the result passes the quality thresholds. decodeWindow filters each position's
 * logits, picks a token with choose and feeds it back through decoder.next. Tokens kept from
 * earlier windows, from promptResetSince on, form the next window's prompt, and one random
 * generator seeded from the options serves every sampled attempt in turn.
 */
#include "whisper/Transcriber.h"

#include "whisper/Kernels.h"
#include "whisper/Tokenizer.h"
#include "whisper/WindowDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace whisper {

namespace {

// log Σ exp(logits): a token's log-probability is its logit less this; +∞ when every token is
// forbidden, so that any token's is −∞.
double logSumExp(const std::vector<float> &logits)
{
    // When logits is non-empty and every entry is −∞, the sum is −∞. It is returned as +∞ so that
    // a logit less it gives −∞ rather than the NaN of −∞ − (−∞).
    const double total = whisper::logSumExp(logits);
    if (!logits.empty() && total == -std::numeric_limits<double>::infinity())
        return std::numeric_limits<double>::infinity();
    return total;
}

// None when every token is forbidden.
std::optional<int32_t> choose(const std::vector<float> &logits, float temperature, int topK, std::mt19937_64 &random)
{
    // Empty logits, like a row of −∞ below, yield no token, and decodeWindow then takes eot.
    if (logits.empty())
        return std::nullopt;
    // The first of the largest, as std::max_element finds it, at vector speed.
    const float largest = activeKernels().maximum(logits.data(), logits.size());
    const auto best = std::find(logits.begin(), logits.end(), largest);
    // Every logit forbidden: nothing may be picked, whatever the temperature.
    if (largest == -std::numeric_limits<float>::infinity())
        return std::nullopt;
    // Zero or negative temperature is greedy: the index of the first largest logit.
    if (temperature <= 0.0f)
        return static_cast<int32_t>(best - logits.begin());

    // Sampling draws only from the tokens the filter left finite, kept in index order.
    std::vector<int32_t> candidates;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] != -std::numeric_limits<float>::infinity())
            candidates.push_back(static_cast<int32_t>(i));
    }
    // Keeps the topK highest logits; zero, a negative value, or a count at least the candidates'
    // keeps them all.
    if (topK > 0 && static_cast<size_t>(topK) < candidates.size()) {
        std::partial_sort(candidates.begin(), candidates.begin() + topK, candidates.end(),
                          [&](int32_t a, int32_t b) { return logits[size_t(a)] > logits[size_t(b)]; });
        candidates.resize(static_cast<size_t>(topK));
    }
    // weights holds running totals of exp((logit − largest) / temperature). Subtracting the
    // largest puts each term in (0, 1] with the largest exactly 1, so nothing overflows. For
    // example, logits {2, 0} at temperature 1 give totals {1, 1.135}, so token 1 is drawn with
    // chance 0.135 / 1.135.
    std::vector<double> weights;
    double total = 0;
    for (int32_t id : candidates) {
        total += std::exp((static_cast<double>(logits[size_t(id)]) - *best) / temperature);
        weights.push_back(total);
    }
    const double draw = std::uniform_real_distribution<double>(0.0, total)(random);
    // The first total above the draw names the token; a draw of 1.05 in the example above passes 1
    // and picks token 1. The min keeps the index in range should the draw round up to total
    // itself.
    const auto at = std::upper_bound(weights.begin(), weights.end(), draw);
    return candidates[std::min(static_cast<size_t>(at - weights.begin()), candidates.size() - 1)];
}

// Empty or whitespace-only text counts as blank.
bool isBlank(const std::string &text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

} // namespace

// The first position asked of start is the sot, whose row gives the no-speech probability. The
// second is the last initial token, whose row is the first to sample from. Sampling stops at eot,
// the hook, the sample limit or the text context, and decoder.next is called only when another
// token is needed.
WindowResult decodeWindow(WindowDecoder &decoder, const Tokenizer &tokenizer, const LogitFilter &filter,
                          const InitialTokens &initial, float temperature, int sampleLength, int topK,
                          std::mt19937_64 &random, const DecodingHook &hook)
{
    const SpecialTokens &special = tokenizer.specialTokens();
    WindowResult result;
    result.temperature = temperature;
    const int positions[2] = {initial.sotIndex, static_cast<int>(initial.tokens.size()) - 1};
    std::vector<std::vector<float>> rows = decoder.start(initial.tokens, positions);
    if (rows.size() != 2)
        throw std::logic_error("the window decoder answered the wrong number of positions");

    // noSpeechProb stays 0 when the model has no no-speech token or its id lies outside the row.
    if (special.noSpeech >= 0 && static_cast<size_t>(special.noSpeech) < rows[0].size())
        result.noSpeechProb = std::exp(rows[0][static_cast<size_t>(special.noSpeech)] - logSumExp(rows[0]));

    std::vector<float> logits = std::move(rows[1]);
    const int limit = effectiveSampleLength(sampleLength);
    while (true) {
        filter.apply(logits, result.tokens);
        // A step with no token allowed ends the window as eot would.
        const int32_t token = choose(logits, temperature, topK, random).value_or(special.eot);
        // Of the filtered logits, whatever the temperature.
        const double logProb = static_cast<size_t>(token) < logits.size()
            ? static_cast<double>(logits[size_t(token)]) - logSumExp(logits)
            : 0.0;
        result.sumLogProb += logProb;
        // Set on the first step even when that step is eot, so an empty window still has one.
        if (!result.firstTokenLogProb)
            result.firstTokenLogProb = logProb;
        // eot adds its log-probability to the sum but is never stored among the tokens.
        if (token == special.eot)
            break;
        result.tokens.push_back(token);
        const double average = result.sumLogProb / static_cast<double>(result.tokens.size() + 1);
        if (hook && hook(result.tokens, average)) {
            result.stoppedByHook = true;
            break;
        }
        // Checked after the push and the hook, so the token that reaches the limit is kept. The
        // window also stops once the initial and sampled tokens together exceed textContextLength.
        if (static_cast<int>(result.tokens.size()) >= limit
            || initial.tokens.size() + result.tokens.size() > static_cast<size_t>(textContextLength))
            break;
        logits = decoder.next(token);
    }
    // The divisor counts eot's place: three tokens then eot sum four log-probabilities over 4.
    result.averageLogProb = result.sumLogProb / static_cast<double>(result.tokens.size() + 1);
    result.text = tokenizer.decode(result.tokens);
    result.compressionRatio = compressionRatio(result.text);
    return result;
}

Transcription transcribe(WindowDecoder &decoder, const Tokenizer &tokenizer, int contentFrames,
                         const DecodingOptions &options, const DecodingHook &hook)
{
    const SpecialTokens &special = tokenizer.specialTokens();
    Transcription transcription;
    std::optional<int32_t> languageToken;
    bool detect = false;
    // The language is settled before any audio. English-only models need no language token, a
    // named language must exist, and with detection off English is assumed; otherwise it is
    // detected on the first window decoded.
    if (!special.multilingual) {
        transcription.language = "en";
    } else if (options.language) {
        languageToken = special.languageToken(*options.language);
        if (!languageToken)
            throw std::invalid_argument("the model has no language \"" + *options.language + "\"");
        transcription.language = *options.language;
    } else if (options.detectLanguage == false) {
        languageToken = special.languageToken("en");
        transcription.language = "en";
    } else {
        detect = true;
    }

    // The filter and its non-speech list are built once and shared by every window and attempt.
    const std::vector<int32_t> nonSpeech
        = options.suppressNonSpeech ? nonSpeechTokens(tokenizer) : std::vector<int32_t>();
    const LogitFilter filter(special, options, nonSpeech);
    std::mt19937_64 random(options.seed);
    // The caller's prompt tokens start the history and each kept segment's tokens are appended to
    // it.
    std::vector<int32_t> allTokens = options.promptTokens;
    size_t promptResetSince = 0;

    const std::vector<Clip> clips = seekClips(options.clipTimestamps, contentFrames);
    size_t clipIndex = 0;
    // seek only moves forward. It is raised to each clip's start, and once at or past a clip's end
    // it jumps to the next clip's start.
    int seek = clips.empty() ? 0 : clips.front().start;
    bool stopped = false;
    while (clipIndex < clips.size() && !stopped) {
        const Clip &clip = clips[clipIndex];
        seek = std::max(seek, clip.start);
        if (seek >= clip.end) {
            if (++clipIndex < clips.size())
                seek = clips[clipIndex].start;
            continue;
        }
        // The window ends at whichever comes first: a full window, the end of the audio or the end
        // of the clip.
        const int windowFrames = std::min({windowFrameCount, contentFrames - seek, clip.end - seek});
        // Seconds at the window's start; at 100 frames a second, seek 3000 gives 30.0 s.
        const double timeOffset = static_cast<double>(seek) / framesPerSecond;
        decoder.encodeWindow(seek, windowFrames);

        // Runs once, on the first window actually decoded: a lone sot at position 0 decides. The
        // language token with the highest logit among the languageCount ids from firstLanguage
        // wins, and ties keep the lower id.
        if (detect) {
            const int32_t sot = special.sot;
            const int position = 0;
            const std::vector<std::vector<float>> rows = decoder.start(std::span(&sot, 1), std::span(&position, 1));
            int32_t best = special.firstLanguage;
            for (int32_t id = special.firstLanguage; id < special.firstLanguage + special.languageCount; ++id) {
                if (!rows.empty() && static_cast<size_t>(id) < rows[0].size()
                    && rows[0][size_t(id)] > rows[0][size_t(best)])
                    best = id;
            }
            languageToken = best;
            transcription.language = std::string(special.languageCode(best));
            detect = false;
        }

        const std::span<const int32_t> prompt(allTokens.begin() + static_cast<std::ptrdiff_t>(promptResetSince),
                                              allTokens.end());
        const InitialTokens initial = initialTokens(special, options, languageToken, prompt);

        WindowResult result;
        // Attempt n runs at temperature + n × increment, so 0 + 0.2 × 2 gives 0.4. A negative
        // fallback count still gives one attempt.
        for (int attempt = 0; attempt <= std::max(options.temperatureFallbackCount, 0); ++attempt) {
            const float temperature = options.temperature + options.temperatureIncrementOnFallback * float(attempt);
            result = decodeWindow(decoder, tokenizer, filter, initial, temperature, options.sampleLength, options.topK,
                                  random, hook);
            // A stop by the hook ends the whole pass with this result, untested.
            if (result.stoppedByHook)
                break;
            bool fallBack = false;
            if (options.compressionRatioThreshold && result.compressionRatio > *options.compressionRatioThreshold)
                fallBack = true;
            if (options.logProbThreshold && result.averageLogProb < *options.logProbThreshold)
                fallBack = true;
            if (options.firstTokenLogProbThreshold && result.firstTokenLogProb
                && *result.firstTokenLogProb < *options.firstTokenLogProbThreshold)
                fallBack = true;
            // Silence: a low average is what it should have.
            if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold
                && options.logProbThreshold && result.averageLogProb < *options.logProbThreshold)
                fallBack = false;
            if (!fallBack)
                break;
            // A shortened context is the likelier culprit: the same temperature again, in full.
            if (decoder.widenAudioContext())
                --attempt;
        }
        stopped = result.stoppedByHook;

        // A window is skipped as silence when its no-speech probability passes the threshold,
        // unless its average log-probability beats logProbThreshold. A skipped window adds no
        // segments, leaves the prompt unchanged and moves seek a whole window.
        bool skip = false;
        if (options.noSpeechThreshold) {
            skip = result.noSpeechProb > *options.noSpeechThreshold;
            if (options.logProbThreshold && result.averageLogProb > *options.logProbThreshold)
                skip = false;
        }
        if (skip) {
            seek += windowFrames;
            continue;
        }

        // cutWindow gives times within the window; adding timeOffset makes them times in the
        // recording.
        const WindowCut cut = cutWindow(result.tokens, special, windowFrames);
        for (const CutSegment &piece : cut.segments) {
            Segment segment;
            segment.text = tokenizer.decode(piece.tokens);
            segment.start = timeOffset + piece.start;
            segment.end = timeOffset + piece.end;
            // Zero-length or blank pieces are dropped whole, so their tokens never reach the
            // prompt.
            if (segment.start == segment.end || isBlank(segment.text))
                continue;
            segment.tokens = piece.tokens;
            // Every segment of a window shares that window's scores.
            segment.averageLogProb = result.averageLogProb;
            segment.noSpeechProb = result.noSpeechProb;
            segment.temperature = result.temperature;
            segment.compressionRatio = result.compressionRatio;
            allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
            transcription.text += segment.text;
            transcription.segments.push_back(std::move(segment));
        }
        // Text sampled hot is no guide to what follows.
        if (result.temperature > 0.5)
            promptResetSince = allTokens.size();
        // A window that cut nothing complete still moves on, never decoding the same frames forever.
        seek += cut.seekAdvance > 0 ? cut.seekAdvance : windowFrames;
    }
    return transcription;
}

} // namespace whisper
