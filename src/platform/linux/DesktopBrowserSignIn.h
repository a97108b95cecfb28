// Browser sign-in through the desktop's default browser (xdg-open and friends, by way of Qt).
// Callbacks reach the application as the "quillbend" URL-scheme handler of its desktop entry.
#pragma once

#include "platform/BrowserSignIn.h"

namespace quill {

class DesktopBrowserSignIn final : public BrowserSignIn
{
    Q_OBJECT

public:
    using BrowserSignIn::BrowserSignIn;

    bool open(const QUrl &address) override;
};

} // namespace quill
