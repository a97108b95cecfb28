/*
 * Formats a byte count in decimal units: each unit from KB upward is tried, the count is rounded
 * to that unit's decimals, and the first unit whose rounded value stays under 1,000 wins, with TB
 * taking anything larger.
 */
#include "app/preferences/transcription/ByteCountFormat.h"

#include <array>
#include <cmath>

namespace quill {

namespace {

struct Unit
{
    const char *name;
    double size;
    int decimals;
};

constexpr std::array<Unit, 4> units {{
    {"KB", 1e3, 0},
    {"MB", 1e6, 1},
    {"GB", 1e9, 2},
    {"TB", 1e12, 2},
}};

// Rounded to the unit's decimals, trailing zeros and a bare point dropped.
QString number(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

} // namespace

QString formatByteCount(qint64 bytes)
{
    if (bytes < 0)
        bytes = 0;
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QString::number(bytes) + QStringLiteral(" bytes");
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit &unit = units[i];
        const double scale = std::pow(10.0, unit.decimals);
        // For 1,540,000 bytes in MB: 1.54 times 10 is 15.4, which rounds to 15, giving 1.5 MB.
        const double value = std::round(double(bytes) / unit.size * scale) / scale;
        // 999,999 bytes round to 1,000 KB: that is 1 MB.
        if (value < 1000.0 || i + 1 == units.size())
            return number(value, unit.decimals) + QLatin1Char(' ') + QLatin1String(unit.name);
    }
    // Not reached, because the last unit always returns.
    return {};
}

} // namespace quill
