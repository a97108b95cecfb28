/*
 * Holds the rules applied to a single window. It assembles the initial tokens from the prompt,
 * special tokens and prefix, and sets -infinity on logits that may not be chosen next. It measures
 * text repetition through zlib compression, turns clip timestamps into frame ranges, and splits a
 * window's sampled tokens into timed segments together with the frame advance for the next window.
 * LogitFilter is built once per window from the options and then applied before every choice,
 * using the tokens sampled so far.
 */
#include "whisper/DecodingPolicy.h"

#include "whisper/Kernels.h"
#include "whisper/Tokenizer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace whisper {

namespace {

// Negative infinity gives a token zero probability after softmax and no weight in logSumExp.
constexpr float forbidden = -std::numeric_limits<float>::infinity();

// Both ends are clamped to [0, size], and from ≥ to does nothing. For example, with size 10, from
// -3 to 4 covers indices 0 to 3.
void forbidRange(std::vector<float> &logits, int64_t from, int64_t to)
{
    from = std::clamp<int64_t>(from, 0, static_cast<int64_t>(logits.size()));
    to = std::clamp<int64_t>(to, 0, static_cast<int64_t>(logits.size()));
    for (int64_t i = from; i < to; ++i)
        logits[static_cast<size_t>(i)] = forbidden;
}

// Ids outside the logits are ignored, so the callers need no bounds checks.
void forbid(std::vector<float> &logits, int32_t id)
{
    if (id >= 0 && static_cast<size_t>(id) < logits.size())
        logits[static_cast<size_t>(id)] = forbidden;
}

} // namespace

// For example, 0 and 500 both give 224, while 100 stays 100.
int effectiveSampleLength(int sampleLength)
{
    return sampleLength <= 0 || sampleLength > maxSampleLength ? maxSampleLength : sampleLength;
}

std::vector<int32_t> nonSpeechTokens(const Tokenizer &tokenizer)
{
    // Built once on first use, since function-local statics are initialised a single time even
    // across threads.
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> list;
        for (char c : std::string_view("\"#()*+/:;<=>@[\\]^_`{|}~"))
            list.emplace_back(1, c);
        for (const char *s : {"「", "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[",
                              "('", "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"})
            list.emplace_back(s);
        return list;
    }();
    // Musical signs count whatever they encode to.
    static const std::vector<std::string> musical {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};

    std::set<int32_t> ids;
    // These two take the first token of their encoding, whatever follows it.
    for (const char *s : {" -", " '"})
        ids.insert(tokenizer.encode(s).front());
    for (const std::string &symbol : symbols) {
        // A symbol is added only where it encodes to exactly one token, either bare or after a
        // space.
        for (const std::vector<int32_t> &encoded : {tokenizer.encode(symbol), tokenizer.encode(" " + symbol)}) {
            if (encoded.size() == 1)
                ids.insert(encoded.front());
        }
    }
    for (const std::string &symbol : musical) {
        // Only the first token of each encoding is added.
        for (const std::vector<int32_t> &encoded : {tokenizer.encode(symbol), tokenizer.encode(" " + symbol)})
            ids.insert(encoded.front());
    }
    // The set leaves the ids sorted and without duplicates.
    return {ids.begin(), ids.end()};
}

double compressionRatio(std::string_view text)
{
    if (text.empty())
        return 0.0;
    // compressBound gives the worst-case output size, so the buffer always suffices. compress2
    // then replaces size with the real length; 100 bytes compressing to 40 give 2.5.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> compressed(size);
    // A failed or empty compression is reported as 0, the same as empty text.
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef *>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION)
            != Z_OK
        || size == 0)
        return 0.0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

InitialTokens initialTokens(const SpecialTokens &special, const DecodingOptions &options,
                            std::optional<int32_t> languageToken, std::span<const int32_t> prompt)
{
    InitialTokens initial;
    if (!prompt.empty()) {
        initial.tokens.push_back(special.startOfPrev);
        // The prompt is kept from its end. A 300-token prompt keeps its last 223, so sot lands at
        // index 224.
        const size_t keep = std::min(prompt.size(), static_cast<size_t>(maxPromptLength));
        initial.tokens.insert(initial.tokens.end(), prompt.end() - static_cast<std::ptrdiff_t>(keep), prompt.end());
    }
    initial.sotIndex = static_cast<int>(initial.tokens.size());
    initial.tokens.push_back(special.sot);
    if (special.multilingual) {
        // When no language is given, a multilingual vocabulary must have an "en" token, because
        // the optional is dereferenced unchecked.
        initial.tokens.push_back(languageToken.value_or(*special.languageToken("en")));
        initial.tokens.push_back(options.task == Task::translate ? special.translate : special.transcribe);
    }
    if (options.withoutTimestamps)
        initial.tokens.push_back(special.noTimestamps);
    initial.tokens.insert(initial.tokens.end(), options.prefixTokens.begin(), options.prefixTokens.end());
    return initial;
}

LogitFilter::LogitFilter(const SpecialTokens &special, const DecodingOptions &options,
                         std::span<const int32_t> nonSpeech)
    : m_special(special)
    , m_suppressBlank(options.suppressBlank)
    , m_timestamps(!options.withoutTimestamps)
    , m_maxInitialTimestampIndex(static_cast<int>(
          std::lround(options.maxInitialTimestamp.value_or(1.0f) / SpecialTokens::secondsPerTimestamp)))
{
    std::set<int32_t> ids(options.suppressTokens.begin(), options.suppressTokens.end());
    if (options.suppressNonSpeech)
        ids.insert(nonSpeech.begin(), nonSpeech.end());
    // These control tokens are forbidden whatever the options say. The set merges them with the
    // listed and non-speech ids without repeats.
    for (int32_t id :
         {special.transcribe, special.translate, special.sot, special.startOfPrev, special.startOfLm, special.noSpeech})
        ids.insert(id);
    m_suppressed.assign(ids.begin(), ids.end());
}

void LogitFilter::apply(std::vector<float> &logits, std::span<const int32_t> sampled) const
{
    // Only on the window's first choice is the blank id forbidden, together with eot.
    if (m_suppressBlank && sampled.empty()) {
        forbid(logits, 220); // " "
        forbid(logits, m_special.eot);
    }
    for (int32_t id : m_suppressed)
        forbid(logits, id);
    if (m_timestamps)
        applyTimestampRules(logits, sampled);
}

void LogitFilter::applyTimestampRules(std::vector<float> &logits, std::span<const int32_t> sampled) const
{
    const int32_t firstTimestamp = m_special.firstTimestamp;
    // Every id from firstTimestamp upward counts as a timestamp.
    const auto isTimestamp = [&](int32_t id) { return id >= firstTimestamp; };
    forbid(logits, m_special.noTimestamps);

    // Timestamps come in pairs around text: after a lone one, text; after a pair, no third.
    const bool lastWasTimestamp = !sampled.empty() && isTimestamp(sampled.back());
    // With fewer than two tokens sampled, the one before the last counts as a timestamp. So [ts]
    // forbids more timestamps, [text, ts] forbids text below eot, and [ts, ts] forbids timestamps.
    const bool penultimateWasTimestamp = sampled.size() < 2 || isTimestamp(sampled[sampled.size() - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            forbidRange(logits, firstTimestamp, static_cast<int64_t>(logits.size()));
        else
            forbidRange(logits, 0, m_special.eot);
    }

    // Time never goes back; it stays put only to close a segment.
    for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
        if (isTimestamp(*it)) {
            // After a lone timestamp the same one may follow to close the segment, so only ids
            // below it are forbidden. Otherwise ids up to and including it are.
            const int32_t last = (lastWasTimestamp && !penultimateWasTimestamp) ? *it : *it + 1;
            forbidRange(logits, firstTimestamp, last);
            break;
        }
    }

    // The first choice must be a timestamp between firstTimestamp and firstTimestamp plus the
    // maximum initial index, e.g. the first 51 timestamps.
    if (sampled.empty()) {
        forbidRange(logits, 0, firstTimestamp);
        forbidRange(logits, static_cast<int64_t>(firstTimestamp) + m_maxInitialTimestampIndex + 1,
                    static_cast<int64_t>(logits.size()));
    }

    // When the timestamps together are likelier than any single text token, take a timestamp.
    const auto boundary = std::min(static_cast<size_t>(std::max(firstTimestamp, 0)), logits.size());
    if (boundary == logits.size())
        return;
    // logTotal is the log normaliser. When everything is already forbidden, nothing more is done.
    const double logTotal = logSumExp(logits);
    if (logTotal == -std::numeric_limits<double>::infinity())
        return;
    const std::span<const float> timestamps(logits.data() + boundary, logits.size() - boundary);
    const double timestampLogSum = logSumExp(timestamps);
    if (timestampLogSum == -std::numeric_limits<double>::infinity())
        return;
    // For example, if the timestamps together hold 0.4 of the probability and the best text token
    // holds 0.3, all text is forbidden. With boundary 0 the text maximum is -infinity, so text
    // never wins.
    const double timestampLogProb = timestampLogSum - logTotal;
    const double textMaximum = boundary > 0 ? activeKernels().maximum(logits.data(), boundary) : forbidden;
    const double textLogProb = textMaximum - logTotal;
    if (timestampLogProb > textLogProb)
        forbidRange(logits, 0, firstTimestamp);
}

std::vector<Clip> seekClips(std::span<const float> clipTimestamps, int contentFrames)
{
    std::vector<int> points;
    for (float seconds : clipTimestamps)
        points.push_back(static_cast<int>(std::lround(static_cast<double>(seconds) * framesPerSecond)));
    if (points.empty())
        points.push_back(0);
    // An odd count, including the lone 0 pushed when no timestamps are given, is closed by the end
    // of the content.
    if (points.size() % 2 == 1)
        points.push_back(contentFrames);
    std::vector<Clip> clips;
    for (size_t i = 0; i + 1 < points.size(); i += 2)
        clips.push_back({std::max(points[i], 0), std::min(points[i + 1], contentFrames)});
    return clips;
}

WindowCut cutWindow(std::span<const int32_t> tokens, const SpecialTokens &special, int windowFrames)
{
    WindowCut cut;
    const auto isTimestamp = [&](int32_t id) { return special.isTimestamp(id); };
    const auto seconds = [&](int32_t id) { return special.timestampSeconds(id); };
    const size_t n = tokens.size();
    // The window ends on a timestamp that follows text.
    const bool loneTimestampEnding = n >= 2 && !isTimestamp(tokens[n - 2]) && isTimestamp(tokens[n - 1]);

    std::vector<size_t> slices;
    // A slice falls at the second of every two adjacent timestamps, so each piece starts with the
    // one that opened it.
    for (size_t i = 1; i < n; ++i) {
        if (isTimestamp(tokens[i]) && isTimestamp(tokens[i - 1]))
            slices.push_back(i);
    }
    if (!slices.empty()) {
        if (loneTimestampEnding)
            slices.push_back(n);
        size_t last = 0;
        for (size_t current : slices) {
            // For [<0>, a, <50>, <50>, b, <100>], with the numbers giving steps past the first
            // timestamp, there is a slice at 3 and, because of the lone ending, one at 6. The
            // pieces are [<0> a <50>] and [<50> b <100>].
            const std::span<const int32_t> piece = tokens.subspan(last, current - last);
            cut.segments.push_back({seconds(piece.front()), seconds(piece.back()), {piece.begin(), piece.end()}});
            last = current;
        }
        if (loneTimestampEnding) {
            // A lone ending means the window's text is complete, so the whole window is consumed.
            cut.seekAdvance = windowFrames;
        } else {
            // Up to the timestamp that closed the last complete segment; the rest is decoded again.
            const int32_t closing = tokens[last - 1];
            // For example, a closing timestamp 50 steps past the first advances 100 frames.
            cut.seekAdvance = (closing - special.firstTimestamp) * framesPerTextPosition;
        }
    } else {
        // Without a pair of timestamps, the window becomes a single segment. It ends at the last
        // timestamp, unless that timestamp is the first one, in which case the full window
        // duration is used.
        double duration = static_cast<double>(windowFrames) / framesPerSecond;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            if (isTimestamp(*it)) {
                if (*it != special.firstTimestamp)
                    duration = seconds(*it);
                break;
            }
        }
        cut.segments.push_back({0.0, duration, {tokens.begin(), tokens.end()}});
        cut.seekAdvance = windowFrames;
    }
    return cut;
}

} // namespace whisper
