#include "platform/KeyValueStore.h"

namespace quill {

std::optional<bool> KeyValueStore::boolValue(const QString &key) const
{
    const auto raw = value(key);
    if (!raw)
        return std::nullopt;
    if (*raw == "true")
        return true;
    if (*raw == "false")
        return false;
    return std::nullopt;
}

void KeyValueStore::setBool(const QString &key, bool flag)
{
    setValue(key, flag ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
}

std::optional<QByteArray> InMemoryKeyValueStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void InMemoryKeyValueStore::setValue(const QString &key, const QByteArray &value)
{
    m_values.insert(key, value);
}

void InMemoryKeyValueStore::remove(const QString &key)
{
    m_values.remove(key);
}

bool InMemoryKeyValueStore::contains(const QString &key) const
{
    return m_values.contains(key);
}

} // namespace quill
