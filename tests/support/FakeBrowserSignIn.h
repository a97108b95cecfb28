// BrowserSignIn without a browser: records the addresses it was asked to open, can refuse to
// open them, and lets the test play the desktop by delivering callbacks.
#pragma once

#include "platform/BrowserSignIn.h"

#include <QList>

namespace quill::test {

class FakeBrowserSignIn final : public BrowserSignIn
{
public:
    bool open(const QUrl &address) override
    {
        opened.append(address);
        return opens;
    }

    QList<QUrl> opened;
    bool opens = true; // false: no browser could be asked
};

} // namespace quill::test
