// Opens an address with the desktop's default handler (the browser for web pages).
#pragma once

#include <QUrl>

namespace quill {

class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl &url) = 0;

    // The desktop's handler, through Qt.
    static UrlOpener &desktop();
};

} // namespace quill
