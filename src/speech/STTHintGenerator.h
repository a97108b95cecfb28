// Vocabulary hints for one dictation: terms the user is likely to say, taken from snippet
// triggers, the target application's desktop context and learned terms, and the prompt made of
// them; and, after the transcript, which of those terms were actually said.
#pragma once

#include "settings/AppContext.h"
#include "settings/STTConfig.h"
#include "settings/Snippet.h"
#include "speech/STTHints.h"
#include "speech/STTLearnedHint.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

class STTHintGenerator
{
public:
    STTHintGenerator() = delete;

    // Source weights; a term met again keeps its highest weight.
    static constexpr int snippetTriggerWeight = 12;
    static constexpr int selectedTextWeight = 10;
    static constexpr int learnedOwnAppWeight = 9;
    static constexpr int clipboardTextWeight = 8;
    static constexpr int learnedCrossAppWeight = 7;
    static constexpr int windowTitleWeight = 5;
    static constexpr int screenshotTextWeight = 3;
    static constexpr int appNameWeight = 2;

    // Only the first this many learned terms (relevance order) are looked at, used or not.
    static constexpr qsizetype learnedHintsConsidered = 15;
    static constexpr qsizetype maxPromptLength = 200;
    static constexpr int patternCount = 8;

    // Never fails; empty inputs give no terms and the empty prompt. snippets are the enabled
    // ones; learnedHints come in relevance order.
    static STTHints generate(const std::optional<AppContext> &context, const QList<Snippet> &snippets,
                             const QList<STTLearnedHint> &learnedHints, STTServiceType serviceType);

    // The terms said in transcript, in input order, at most one per lower-case form.
    static QStringList matchedTerms(const QStringList &terms, const QString &transcript);

    static qsizetype maxTerms(STTServiceType serviceType);
    static const QSet<QString> &stopWords();

    // The steps of the two operations.
    // The trimmed, non-empty texts of every match of candidate pattern 1 to 8 in text.
    static QStringList extractMatches(int pattern, const QString &text);
    // Lengths count user-perceived characters.
    static bool isValidCandidate(const QString &term);
    // "Discussing A, B, and C." with as many leading terms as fit in maxPromptLength.
    static QString buildPrompt(const QStringList &terms);
    // lowercasedText is hintTermKey() of the transcript.
    static bool termAppears(const QString &term, const QString &lowercasedText);
    static bool matchesWholeWord(const QString &term, const QString &lowercasedText);
    static QStringList splitCamelCase(const QString &term);
};

} // namespace quill
