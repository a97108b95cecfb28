/*
 * Builds the user-facing text of an import error from its kind, and the summary of an import from
 * its counts of added and updated snippets.
 */
#include "settings/SnippetImport.h"

namespace quill {

SnippetImportError::SnippetImportError(Kind kind, QString reason)
    : std::runtime_error(kind == Kind::invalidFormat ? "Unsupported snippet JSON format"
                                                     : "Couldn't save the imported snippets")
    , m_kind(kind)
    , m_reason(std::move(reason))
{
}

QString SnippetImportError::description() const
{
    switch (m_kind) {
    case Kind::invalidFormat:
        return QStringLiteral("Unsupported snippet JSON format");
    case Kind::saveFailed:
        // Only saveFailed carries a reason, and it follows the fixed message.
        return QStringLiteral("Couldn't save the imported snippets: ") + m_reason;
    }
    return {};
}

QString SnippetImportResult::message() const
{
    // With added 3 and updated 0 the summary is "Imported 3 snippets"; with added 0 and updated 2
    // it is "Imported 0, updated 2".
    if (added == 0 && updated == 0)
        return QStringLiteral("No snippets found");
    if (updated > 0)
        return QStringLiteral("Imported %1, updated %2").arg(added).arg(updated);
    return QStringLiteral("Imported %1 snippets").arg(added);
}

} // namespace quill
