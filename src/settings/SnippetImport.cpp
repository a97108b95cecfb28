#include "settings/SnippetImport.h"

namespace quill {

SnippetImportError::SnippetImportError(Kind kind)
    : std::runtime_error("Unsupported snippet JSON format")
    , m_kind(kind)
{
}

QString SnippetImportError::description() const
{
    switch (m_kind) {
    case Kind::invalidFormat:
        return QStringLiteral("Unsupported snippet JSON format");
    }
    return {};
}

QString SnippetImportResult::message() const
{
    if (added == 0 && updated == 0)
        return QStringLiteral("No snippets found");
    if (updated > 0)
        return QStringLiteral("Imported %1, updated %2").arg(added).arg(updated);
    return QStringLiteral("Imported %1 snippets").arg(added);
}

} // namespace quill
