// The outcome of importing a launcher's snippet export, and its one error.
#pragma once

#include <QString>

#include <stdexcept>

namespace quill {

class SnippetImportError : public std::runtime_error
{
public:
    enum class Kind { invalidFormat };

    explicit SnippetImportError(Kind kind = Kind::invalidFormat);

    Kind kind() const { return m_kind; }
    QString description() const;

private:
    Kind m_kind;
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
