// Bytes under a string key: the user's preferences store.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace quill {

class KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<QByteArray> value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QByteArray &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;

    // Booleans are stored as "true" / "false"; anything else reads as absent.
    std::optional<bool> boolValue(const QString &key) const;
    void setBool(const QString &key, bool value);
};

class InMemoryKeyValueStore final : public KeyValueStore
{
public:
    std::optional<QByteArray> value(const QString &key) const override;
    void setValue(const QString &key, const QByteArray &value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;

private:
    QHash<QString, QByteArray> m_values;
};

} // namespace quill
