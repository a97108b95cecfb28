// What a screen reader finds of a running program over the accessibility bus of the test's session
// bus: its push buttons by accessible name and where they are on the screen, and its labels.
#pragma once

#include <QRect>
#include <QString>

#include <optional>

namespace quill::test {

// The screen rectangle of the showing push button of process `pid` named `name`; none when it has
// none (or the bus doesn't answer).
std::optional<QRect> accessibleButton(qint64 pid, const QString &name);
// Whether a showing label of process `pid` reads `text` (alone or among other words).
bool showsLabel(qint64 pid, const QString &text);

} // namespace quill::test
