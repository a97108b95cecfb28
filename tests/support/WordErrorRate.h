// Word error rate over a set of sentences: word-level edits (substitutions, insertions,
// deletions) summed over all of them, over the reference words. Words are compared in lower case
// without punctuation.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace quill::test {

inline QStringList words(const QString &text)
{
    return text.toLower()
        .remove(QRegularExpression(QStringLiteral("[^a-z' ]")))
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Substitutions, insertions and deletions that turn the reference into the hypothesis.
inline qsizetype wordErrors(const QStringList &reference, const QStringList &hypothesis)
{
    QList<qsizetype> previous(hypothesis.size() + 1);
    for (qsizetype j = 0; j <= hypothesis.size(); ++j)
        previous[j] = j;
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        QList<qsizetype> current(hypothesis.size() + 1);
        current[0] = i;
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const qsizetype substitution = previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        previous = current;
    }
    return previous.last();
}

class WordErrorRate
{
public:
    void add(const QString &reference, const QString &hypothesis)
    {
        const QStringList expected = words(reference);
        m_errors += wordErrors(expected, words(hypothesis));
        m_words += expected.size();
    }
    double rate() const { return m_words ? double(m_errors) / double(m_words) : 1.0; }
    QString text() const
    {
        return QStringLiteral("%1 % (%2 errors in %3 words)").arg(100.0 * rate(), 0, 'f', 1).arg(m_errors).arg(m_words);
    }

private:
    qsizetype m_errors = 0;
    qsizetype m_words = 0;
};

} // namespace quill::test
