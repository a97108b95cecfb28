#include "settings/SnippetExpander.h"

#include "settings/Graphemes.h"

#include <algorithm>
#include <mutex>

namespace quill {

namespace {

// Compiling the expression of a few hundred triggers takes milliseconds, and every dictation
// builds an expander, mostly from the same snippets: the last compiled expression is kept and
// shared (copies of a QRegularExpression share its compiled form).
std::optional<QRegularExpression> compiledTriggerPattern(const QString &pattern)
{
    static std::mutex mutex;
    static QString lastPattern;
    static std::optional<QRegularExpression> lastRegex;

    const std::lock_guard lock(mutex);
    if (lastRegex && pattern == lastPattern)
        return lastRegex;
    QRegularExpression regex(
        pattern, QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    if (!regex.isValid())
        return std::nullopt;
    // Compiled (and JIT-compiled) now rather than on the first text.
    regex.optimize();
    lastPattern = pattern;
    lastRegex = regex;
    return regex;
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
    if (alternatives.isEmpty())
        return;

    // Not inside a word at the start; at the end a word boundary, a non-word character or the end.
    const QString pattern
        = QStringLiteral("(?<!\\w)(?:") + alternatives.join(QLatin1Char('|')) + QStringLiteral(")(?=\\b|\\W|$)");
    m_regex = compiledTriggerPattern(pattern);
}

QString SnippetExpander::replacementFor(QStringView occurrence) const
{
    const auto it = m_replacements.constFind(triggerKey(occurrence.toString()));
    return it != m_replacements.constEnd() ? *it : occurrence.toString();
}

QString SnippetExpander::expand(const QString &text) const
{
    if (!m_regex)
        return text;
    QRegularExpressionMatchIterator matches = m_regex->globalMatch(text);
    if (!matches.hasNext())
        return text;
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).sliced(copied, match.capturedStart() - copied);
        result += replacementFor(match.capturedView());
        copied = match.capturedEnd();
    }
    result += QStringView(text).sliced(copied);
    return result;
}

} // namespace quill
