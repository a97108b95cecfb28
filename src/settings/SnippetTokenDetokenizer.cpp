/*
 * Turns snippet tokens back into snippet contents, either over a whole text or over the start of a
 * stream buffer. The constructor numbers the distinct trigger keys in sorted order and builds one
 * regular expression for every token. replaceTokens() walks the matches from left to right and
 * stops before anything that more text could still change. The exception is text before `forced`,
 * which it releases regardless. When a snippet's content ends in a lone mark and the same mark
 * follows the token, that second mark is dropped so it does not appear twice.
 */
#include "settings/SnippetTokenDetokenizer.h"

#include "settings/Graphemes.h"
#include "settings/StreamRelease.h"

#include <QSet>

#include <algorithm>

namespace quill {

namespace {

bool isTrailingMark(QChar c) { return c == u'.' || c == u',' || c == u'!' || c == u'?' || c == u';' || c == u':'; }

// The content's last character when it is one of the marks on its own (not, say, a full stop
// carrying a combining accent).
QChar trailingMarkOf(const QString &content)
{
    // A null QChar means "no mark"; replaceTokens() tests for it with isNull().
    if (content.isEmpty() || !isTrailingMark(content.back()))
        return {};
    return isGraphemeBoundary(content, content.size() - 1) ? content.back() : QChar();
}

} // namespace

SnippetTokenDetokenizer::SnippetTokenDetokenizer(const QList<Snippet> &snippets)
{
    struct Entry
    {
        std::pair<QString, qsizetype> key;
        const Snippet *snippet;
    };
    QList<Entry> entries;
    for (const Snippet &snippet : snippets) {
        QString key = triggerKey(snippet.trigger);
        if (key.isEmpty())
            continue;
        const qsizetype length = graphemeCount(key);
        entries.append({{std::move(key), length}, &snippet});
    }
    // The sort is stable, so entries with equal keys keep store order, and the numbering loop
    // below keeps the first of them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return TriggerKeyOrder()(a.key, b.key); });

    QSet<QString> numbered;
    // Numbers start at 1 and skip repeated keys: with keys "sig", "sig" and "addr" sorted that
    // way, the first "sig" gets 1, the second is skipped, and "addr" gets 2.
    qint64 number = 1;
    for (const Entry &entry : std::as_const(entries)) {
        if (numbered.contains(entry.key.first))
            continue;
        numbered.insert(entry.key.first);
        m_contentByToken.insert(number, entry.snippet->content);
        m_replacements.insert(number, {entry.snippet->content, trailingMarkOf(entry.snippet->content)});
        ++number;
    }
    // With no usable trigger, m_regex stays empty and isActive() stays false, so every text passes
    // through unchanged.
    if (m_contentByToken.isEmpty())
        return;

    QRegularExpression regex(QStringLiteral("\\[\\[snippet:(\\d+)\\]\\]"));
    if (!regex.isValid())
        return;
    regex.optimize();
    m_regex = std::move(regex);
    m_isActive = true;
}

QString SnippetTokenDetokenizer::detokenize(const QString &text) const
{
    if (!m_regex)
        return text;
    qsizetype consumed = 0;
    return replaceTokens(text, text.size(), true, &consumed);
}

QString SnippetTokenDetokenizer::replaceTokens(QStringView text, qsizetype limit, bool atEnd, qsizetype *consumed,
                                              qsizetype forced) const
{
    qsizetype cut = std::min(limit, text.size());
    if (!m_regex) {
        *consumed = cut;
        return text.first(cut).toString();
    }
    // Partial matching lets a token cut off at the end of the text, such as "[[snip", be seen and
    // held back instead of released.
    const auto matchType = atEnd ? QRegularExpression::NormalMatch : QRegularExpression::PartialPreferFirstMatch;

    QString result;
    qsizetype copied = 0;
    // Held too long: gives up on a token beginning at start and goes on after it.
    const auto passOver = [&](qsizetype start) {
        const qsizetype next = nextCodePoint(text, start);
        result += text.sliced(copied, next - copied);
        copied = next;
    };
    while (copied < cut) {
        const QRegularExpressionMatch match = m_regex->match(text, copied, matchType);
        if (match.hasPartialMatch()) {
            const qsizetype start = std::max(copied, match.capturedStart());
            // Before `forced` the text must go out anyway, so the possible token is released one
            // code point at a time.
            if (start < forced && start < cut) {
                passOver(start);
                continue;
            }
            cut = std::min(cut, start);
            break;
        }
        if (!match.hasMatch())
            break;
        const qsizetype start = match.capturedStart();
        qsizetype end = match.capturedEnd();
        if (start >= cut)
            break;

        bool ok = false;
        // A number that does not parse, such as one too long for qint64, or one with no snippet
        // keeps the token text as it is.
        const qint64 number = match.capturedView(1).toLongLong(&ok);
        const auto replacement = ok ? m_replacements.constFind(number) : m_replacements.constEnd();
        QStringView replaced = match.capturedView();
        bool undecided = false;
        if (replacement != m_replacements.constEnd()) {
            replaced = replacement->content;
            const QChar mark = replacement->trailingMark;
            if (!mark.isNull()) {
                // Whether the next character is the same mark standing alone needs it and the one after.
                if (!atEnd && end + 2 > text.size())
                    undecided = true;
                else if (end < text.size() && text.at(end) == mark && isGraphemeBoundary(text, end + 1))
                    ++end; // the mark would appear twice
            }
        }
        // Holding back starts at the token, so the next call sees the whole token again.
        if (undecided || end > cut) {
            if (start < forced) {
                passOver(start);
                continue;
            }
            cut = start;
            break;
        }
        result += text.sliced(copied, start - copied);
        result += replaced;
        copied = end;
    }
    // Passing over a surrogate pair can step past cut, so cut is raised to keep consumed no less
    // than what was output.
    cut = std::max(cut, copied);
    result += text.sliced(copied, cut - copied);
    *consumed = cut;
    return result;
}

} // namespace quill
