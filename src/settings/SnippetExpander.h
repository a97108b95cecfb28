// Replaces every occurrence of an enabled snippet's trigger in a whole text by its content.
#pragma once

#include "settings/Snippet.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

namespace quill {

class SnippetExpander
{
public:
    // A trigger found in a text (UTF-16 positions), or, in a partial search, a place where one
    // may begin once more text arrives.
    struct Match
    {
        qsizetype start = 0;
        qsizetype end = 0;
        bool isPartial = false;
    };

    // From the enabled snippets, in store order; among equal trigger keys the first one wins.
    explicit SnippetExpander(const QList<Snippet> &snippets = {});

    // Whether any trigger can match; an expander without one leaves every text alone.
    bool hasRegex() const { return !m_patterns.isEmpty(); }
    // The triggers' expressions, longest first. One expression would give the same matches, but
    // the engine limits the size of one, so a large set of triggers is split across several.
    const QList<QRegularExpression> &patterns() const { return m_patterns; }
    const QHash<QString, QString> &replacements() const { return m_replacements; }
    // In characters; 0 without triggers.
    qsizetype maxTriggerLength() const { return m_maxTriggerLength; }

    QString expand(const QString &text) const;

    // The first trigger at or after from, as one expression of all triggers would find it: the
    // leftmost, and there the one tried first. With partial, a place where the end of subject
    // cuts a possible trigger counts as well (the expressions' PartialPreferFirstMatch).
    std::optional<Match> nextMatch(QStringView subject, qsizetype from, bool partial) const;

    // The content for a matched occurrence, found by its trigger key; the occurrence itself when
    // no key matches (case folding can match text whose lower case differs).
    QString replacementFor(QStringView occurrence) const;

private:
    QList<QRegularExpression> m_patterns;
    QHash<QString, QString> m_replacements;
    qsizetype m_maxTriggerLength = 0;
};

} // namespace quill
