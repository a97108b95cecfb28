#include "settings/SnippetExpander.h"

#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <algorithm>
#include <mutex>

namespace quill {

namespace {

// A word character: a letter, a mark, a digit or connector punctuation. Spelt out because the
// engine's \w leaves marks out, and a trigger must not end inside "café" written with a
// combining accent.
const QString wordCharacter = QStringLiteral("[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]");

// Alternatives are joined into expressions of about this many characters: well within the
// engine's limit on the compiled size of one, which a few thousand triggers in one would pass.
constexpr qsizetype patternBudget = 8000;

QRegularExpression compileTriggers(const QStringList &alternatives)
{
    // Not inside a word at the start; at the end, not between two word characters.
    const QString pattern = QStringLiteral("(?<!%1)(?:").arg(wordCharacter) + alternatives.join(QLatin1Char('|'))
        + QStringLiteral(")(?:(?<!%1)|(?!%1))").arg(wordCharacter);
    QRegularExpression regex(
        pattern, QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    if (regex.isValid())
        regex.optimize(); // compiled (and JIT-compiled) now rather than on the first text
    return regex;
}

// Compiles the alternatives, in order, into as few expressions as stay within the engine's limits.
// An alternative that can't be compiled even on its own is left out and logged.
void compileInto(const QStringList &alternatives, QList<QRegularExpression> &patterns)
{
    if (alternatives.isEmpty())
        return;
    QRegularExpression regex = compileTriggers(alternatives);
    if (regex.isValid()) {
        patterns.append(std::move(regex));
        return;
    }
    if (alternatives.size() == 1) {
        debugLog("SNIPPETS: a trigger could not be compiled, left out of expansion:", regex.errorString());
        return;
    }
    const qsizetype half = alternatives.size() / 2;
    compileInto(alternatives.first(half), patterns);
    compileInto(alternatives.sliced(half), patterns);
}

QList<QRegularExpression> compilePatterns(const QStringList &alternatives)
{
    QList<QRegularExpression> patterns;
    QStringList group;
    qsizetype groupLength = 0;
    for (const QString &alternative : alternatives) {
        if (!group.isEmpty() && groupLength + alternative.size() > patternBudget) {
            compileInto(group, patterns);
            group.clear();
            groupLength = 0;
        }
        group.append(alternative);
        groupLength += alternative.size() + 1;
    }
    compileInto(group, patterns);
    return patterns;
}

// Compiling the expressions of a few hundred triggers takes milliseconds, and every dictation
// builds an expander, mostly from the same snippets: the last compiled set is kept and shared
// (copies of a QRegularExpression share its compiled form).
QList<QRegularExpression> compiledTriggerPatterns(const QStringList &alternatives)
{
    static std::mutex mutex;
    static QStringList lastAlternatives;
    static QList<QRegularExpression> lastPatterns;

    const std::lock_guard lock(mutex);
    if (!lastPatterns.isEmpty() && alternatives == lastAlternatives)
        return lastPatterns;
    lastPatterns = compilePatterns(alternatives);
    lastAlternatives = alternatives;
    return lastPatterns;
}

} // namespace

SnippetExpander::SnippetExpander(const QList<Snippet> &snippets)
{
    struct Entry
    {
        std::pair<QString, qsizetype> key; // trigger key, its length in characters
        const Snippet *snippet;
    };
    QList<Entry> entries;
    entries.reserve(snippets.size());
    for (const Snippet &snippet : snippets) {
        QString key = triggerKey(snippet.trigger);
        const qsizetype length = graphemeCount(key);
        entries.append({{std::move(key), length}, &snippet});
    }
    // Stable, so that equal keys keep their store order and the first one wins below.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return TriggerKeyOrder()(a.key, b.key); });

    QStringList alternatives;
    for (const Entry &entry : std::as_const(entries)) {
        const QString &key = entry.key.first;
        if (key.isEmpty() || m_replacements.contains(key))
            continue;
        QStringList words = triggerWords(entry.snippet->trigger);
        for (QString &word : words)
            word = QRegularExpression::escape(word);
        m_replacements.insert(key, entry.snippet->content);
        alternatives.append(QStringLiteral("(?:") + words.join(QStringLiteral("\\s+")) + QLatin1Char(')'));
        m_maxTriggerLength = std::max(m_maxTriggerLength, entry.key.second);
    }
    if (!alternatives.isEmpty())
        m_patterns = compiledTriggerPatterns(alternatives);
}

QString SnippetExpander::replacementFor(QStringView occurrence) const
{
    const auto it = m_replacements.constFind(triggerKey(occurrence.toString()));
    return it != m_replacements.constEnd() ? *it : occurrence.toString();
}

std::optional<SnippetExpander::Match> SnippetExpander::nextMatch(QStringView subject, qsizetype from,
                                                                 bool partial) const
{
    const auto matchType = partial ? QRegularExpression::PartialPreferFirstMatch : QRegularExpression::NormalMatch;
    std::optional<Match> first;
    for (const QRegularExpression &pattern : m_patterns) {
        const QRegularExpressionMatch match = pattern.match(subject, from, matchType);
        if (!match.hasMatch() && !match.hasPartialMatch())
            continue;
        // Earlier expressions hold the triggers tried first: a later one wins only further left.
        if (!first || match.capturedStart() < first->start)
            first = Match {match.capturedStart(), match.capturedEnd(), match.hasPartialMatch()};
    }
    return first;
}

QString SnippetExpander::expand(const QString &text) const
{
    if (m_patterns.isEmpty())
        return text;
    // Each expression's next match, found again only once the text before it is used up.
    QList<std::optional<Match>> next(m_patterns.size());
    const auto find = [&](qsizetype i, qsizetype from) {
        const QRegularExpressionMatch match = m_patterns.at(i).match(text, from);
        next[i] = match.hasMatch() ? std::optional(Match {match.capturedStart(), match.capturedEnd(), false})
                                   : std::nullopt;
    };
    for (qsizetype i = 0; i < m_patterns.size(); ++i)
        find(i, 0);

    QString result;
    qsizetype copied = 0;
    for (;;) {
        qsizetype best = -1;
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (next.at(i) && (best < 0 || next.at(i)->start < next.at(best)->start))
                best = i;
        }
        if (best < 0)
            break;
        const Match match = *next.at(best);
        if (copied == 0)
            result.reserve(text.size());
        result += QStringView(text).sliced(copied, match.start - copied);
        result += replacementFor(QStringView(text).sliced(match.start, match.end - match.start));
        copied = match.end;
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (next.at(i) && next.at(i)->start < copied)
                find(i, copied);
        }
    }
    if (copied == 0)
        return text;
    result += QStringView(text).sliced(copied);
    return result;
}

} // namespace quill
