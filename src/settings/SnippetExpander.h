// Replaces every occurrence of an enabled snippet's trigger in a whole text by its content.
#pragma once

#include "settings/Snippet.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace quill {

class SnippetExpander
{
public:
    // From the enabled snippets, in store order; among equal trigger keys the first one wins.
    explicit SnippetExpander(const QList<Snippet> &snippets = {});

    // One expression for all triggers, longest first; none without usable triggers.
    const std::optional<QRegularExpression> &regex() const { return m_regex; }
    const QHash<QString, QString> &replacements() const { return m_replacements; }
    // In characters; 0 without triggers.
    qsizetype maxTriggerLength() const { return m_maxTriggerLength; }

    QString expand(const QString &text) const;

private:
    friend class SnippetStreamExpander;

    // The content for a matched occurrence, found by its trigger key; the occurrence itself when
    // no key matches (case folding can match text whose lower case differs).
    QString replacementFor(QStringView occurrence) const;

    std::optional<QRegularExpression> m_regex;
    QHash<QString, QString> m_replacements;
    qsizetype m_maxTriggerLength = 0;
};

} // namespace quill
