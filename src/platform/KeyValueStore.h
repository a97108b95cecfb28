// Bytes under a string key: the user's preferences store.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

class KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<QByteArray> value(const QString &key) const = 0;
    // Both return whether the change reached lasting storage; when not, errorString() says why.
    // The change is visible to value() either way, for as long as this store lives.
    virtual bool setValue(const QString &key, const QByteArray &value) = 0;
    virtual bool remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;
    virtual QStringList keys() const = 0;
    // Why the last change failed to reach storage.
    virtual QString errorString() const { return {}; }

    // Booleans are stored as "true" / "false"; anything else reads as absent.
    std::optional<bool> boolValue(const QString &key) const;
    bool setBool(const QString &key, bool value);
};

class InMemoryKeyValueStore final : public KeyValueStore
{
public:
    std::optional<QByteArray> value(const QString &key) const override;
    bool setValue(const QString &key, const QByteArray &value) override;
    bool remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QStringList keys() const override;

private:
    QHash<QString, QByteArray> m_values;
};

} // namespace quill
