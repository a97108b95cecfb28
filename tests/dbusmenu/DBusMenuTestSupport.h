// What the exported-menu test shares with its main(): the stand-in watcher it started.
#pragma once

#include <QProcess>

namespace quill::test {

// The stand-in panel on the private session bus (helpers/StandInStatusNotifierWatcher.cpp).
QProcess &standInWatcher();

} // namespace quill::test
