// main() of the Wayland test executable: mutter headless, its XWayland the application's display.
#include "HeadlessMutter.h"
#include "support/CompositorTestMain.h"

namespace {
quill::test::HeadlessMutter *theCompositor = nullptr;
}

namespace quill::test {
HeadlessMutter &compositor() { return *theCompositor; }
} // namespace quill::test

int main(int argc, char **argv) { return quill::test::runUnderCompositor(argc, argv, theCompositor); }
