// Sets (or unsets) one environment variable for a scope and restores it afterwards.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace quill::test {

// Remembers whether the variable was set and its old value, applies the new value on construction
// and the old one on destruction. std::nullopt means unset on both sides. The name is kept only as
// a pointer, so it must outlive the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, std::optional<QByteArray> value)
        : m_name(name)
        , m_previous(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        apply(value);
    }
    ~ScopedEnvironment() { apply(m_previous); }
    // Copying is forbidden so that only one object restores the variable.
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    void apply(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

    const char *m_name;
    std::optional<QByteArray> m_previous;
};

} // namespace quill::test
