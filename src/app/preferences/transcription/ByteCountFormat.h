// Byte counts as the preferences show them: decimal units, like a file manager's sizes.
#pragma once

#include <QString>

namespace quill {

// Under 1,000 bytes "N bytes" ("1 byte"); KB without decimals; MB with at most one decimal,
// GB and TB with at most two; trailing zeros dropped ("1.5 GB", "466 MB"). A value that rounds
// up to 1,000 of a unit is shown in the next one.
QString formatByteCount(qint64 bytes);

} // namespace quill
