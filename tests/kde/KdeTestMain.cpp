// main() of the KDE test executable: kwin headless, its XWayland the application's display.
#include "HeadlessKwin.h"
#include "support/CompositorTestMain.h"

namespace {
quill::test::HeadlessKwin *theCompositor = nullptr;
}

namespace quill::test {
HeadlessKwin &kwin() { return *theCompositor; }
} // namespace quill::test

int main(int argc, char **argv) { return quill::test::runUnderCompositor(argc, argv, theCompositor); }
