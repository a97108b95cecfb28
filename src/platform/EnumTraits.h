// String-backed enumerations: each enum specialises EnumTraits with its cases and raw values
// in declaration order, and gets toRaw(), fromRaw<E>() and allCases<E>() from here.
#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quill {

template<typename E>
struct EnumTraits; // { static constexpr std::array<std::pair<E, std::string_view>, N> values; static constexpr bool listsAllCases; }

template<typename E>
concept StringEnum = requires { EnumTraits<E>::values; };

template<StringEnum E>
QString toRaw(E value)
{
    for (const auto &[candidate, raw] : EnumTraits<E>::values) {
        if (candidate == value)
            return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    }
    return {};
}

// Exact, case-sensitive match against the raw values.
template<StringEnum E>
std::optional<E> fromRaw(const QString &raw)
{
    const QByteArray utf8 = raw.toUtf8();
    const std::string_view wanted(utf8.constData(), static_cast<size_t>(utf8.size()));
    for (const auto &[candidate, value] : EnumTraits<E>::values) {
        if (value == wanted)
            return candidate;
    }
    return std::nullopt;
}

template<StringEnum E>
QList<E> allCases()
{
    static_assert(EnumTraits<E>::listsAllCases, "this enumeration does not offer the list of its cases");
    QList<E> cases;
    for (const auto &entry : EnumTraits<E>::values)
        cases.append(entry.first);
    return cases;
}

} // namespace quill
