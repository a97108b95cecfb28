// Replaces the web service's snippet tokens ("[[snippet:N]]") by the contents of the snippets
// they stand for. Token N is the N-th distinct trigger key, longest first, ties by code point.
#pragma once

#include "settings/Snippet.h"

#include <QChar>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace quill {

class SnippetTokenDetokenizer
{
public:
    // From the enabled snippets, in store order; among equal trigger keys the first one wins.
    explicit SnippetTokenDetokenizer(const QList<Snippet> &snippets = {});

    const QHash<qint64, QString> &contentByToken() const { return m_contentByToken; }
    const std::optional<QRegularExpression> &regex() const { return m_regex; }
    bool isActive() const { return m_isActive; }

    QString detokenize(const QString &text) const;

private:
    friend class SnippetTokenStreamDetokenizer;

    // Replaces the tokens within the first `limit` units of text and returns that part, replaced;
    // consumed tells how much of text it covers. Unless atEnd (text is all there is), nothing
    // whose outcome more text could change is consumed: a token or its possible beginning, or a
    // token whose following character is still unknown; except before `forced`, which is
    // consumed in any case, such a place passing through as it is.
    QString replaceTokens(QStringView text, qsizetype limit, bool atEnd, qsizetype *consumed,
                          qsizetype forced = 0) const;

    struct Replacement
    {
        QString content;
        // The content's last character when it is a single trailing mark that a following
        // identical mark merges with.
        QChar trailingMark;
    };

    QHash<qint64, QString> m_contentByToken;
    QHash<qint64, Replacement> m_replacements;
    std::optional<QRegularExpression> m_regex;
    bool m_isActive = false;
};

} // namespace quill
