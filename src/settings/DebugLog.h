// debugLog(...): the one outlet of diagnostic messages. In release builds (NDEBUG) it
// expands to nothing, so its arguments are not even evaluated; nothing may depend on it.
// Items are joined with a space, like print(), and end with a line break.
#pragma once

#include <QDebug>
#include <QString>
#include <QTextStream>

namespace quill {

namespace detail {

void writeDebugLine(const QString &text);

template<typename T>
void appendDebugItem(QString &out, const T &item)
{
    if constexpr (std::is_convertible_v<const T &, QString>) {
        out += QString(item);
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += QString::number(item);
    } else {
        QDebug(&out).noquote().nospace() << item;
    }
}

template<typename... Items>
void debugPrint(const Items &...items)
{
    QString out;
    bool first = true;
    ((first ? void(first = false) : void(out += QLatin1Char(' ')), appendDebugItem(out, items)), ...);
    out += QLatin1Char('\n');
    writeDebugLine(out);
}

} // namespace detail
} // namespace quill

#ifdef NDEBUG
#define debugLog(...) ((void)0)
#else
#define debugLog(...) ::quill::detail::debugPrint(__VA_ARGS__)
#endif
