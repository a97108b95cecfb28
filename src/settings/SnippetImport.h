// The outcome of importing a launcher's snippet export, and its errors.
#pragma once

#include <QString>

#include <stdexcept>

namespace quill {

class SnippetImportError : public std::runtime_error
{
public:
    // saveFailed: the document was fine but the snippets file could not be written.
    enum class Kind { invalidFormat, saveFailed };

    explicit SnippetImportError(Kind kind = Kind::invalidFormat, QString reason = {});

    Kind kind() const { return m_kind; }
    // Why the save failed; empty for invalidFormat.
    const QString &reason() const { return m_reason; }
    QString description() const;

private:
    Kind m_kind;
    QString m_reason;
};

struct SnippetImportResult
{
    int added = 0;
    int updated = 0;

    bool operator==(const SnippetImportResult &) const = default;

    // What the snippets tab tells the user after an import.
    QString message() const;
};

} // namespace quill
