// main() of the GNOME test executable: mutter headless, its XWayland the application's display,
// and a keyboard on its seat, as a GNOME session has one.
#include "GnomePortal.h"
#include "HeadlessMutter.h"
#include "support/CompositorTestMain.h"

namespace {
quill::test::HeadlessMutter *theCompositor = nullptr;
}

namespace quill::test {
HeadlessMutter &compositor() { return *theCompositor; }
} // namespace quill::test

int main(int argc, char **argv)
{
    return quill::test::runUnderCompositor(argc, argv, theCompositor, [](QString &why) {
        if (quill::test::giveTheSeatAKeyboard(why))
            return true;
        why = QStringLiteral("the compositor's seat got no keyboard: ") + why;
        return false;
    });
}
