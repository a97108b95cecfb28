/*
 * Booleans stored as text on top of any store's bytes, plus a hash-backed store whose changes
 * never fail because nothing is persisted.
 */
#include "platform/KeyValueStore.h"

namespace quill {

std::optional<bool> KeyValueStore::boolValue(const QString &key) const
{
    const auto raw = value(key);
    if (!raw)
        return std::nullopt;
    // The match is exact and case-sensitive: "True" or "1" read as absent, the same as a missing
    // key.
    if (*raw == "true")
        return true;
    if (*raw == "false")
        return false;
    return std::nullopt;
}

bool KeyValueStore::setBool(const QString &key, bool flag)
{
    return setValue(key, flag ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
}

std::optional<QByteArray> InMemoryKeyValueStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

bool InMemoryKeyValueStore::setValue(const QString &key, const QByteArray &value)
{
    // Nothing is persisted here, so every change reports success and errorString() stays empty.
    m_values.insert(key, value);
    return true;
}

bool InMemoryKeyValueStore::remove(const QString &key)
{
    // Removing a key that isn't there also reports success.
    m_values.remove(key);
    return true;
}

QStringList InMemoryKeyValueStore::keys() const { return m_values.keys(); }

bool InMemoryKeyValueStore::contains(const QString &key) const
{
    return m_values.contains(key);
}

} // namespace quill
