#pragma once

namespace quill::test {

// Stops GDBus from ending this process when the current session bus goes away.
void keepProcessWhenSessionBusCloses();

} // namespace quill::test
