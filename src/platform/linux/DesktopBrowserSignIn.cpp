/*
 * Opens a sign-in address in the desktop's default browser through QDesktopServices.
 */
#include "platform/linux/DesktopBrowserSignIn.h"

#include <QDesktopServices>

namespace quill {

bool DesktopBrowserSignIn::open(const QUrl &address) { return QDesktopServices::openUrl(address); }

} // namespace quill
