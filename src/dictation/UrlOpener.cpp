/*
 * Supplies the desktop opener: one function-local static instance that passes each address to
 * QDesktopServices.
 */
#include "dictation/UrlOpener.h"

#include <QDesktopServices>

namespace quill {

namespace {
class DesktopUrlOpener final : public UrlOpener
{
public:
    void open(const QUrl &url) override { QDesktopServices::openUrl(url); }
};
} // namespace

UrlOpener &UrlOpener::desktop()
{
    static DesktopUrlOpener opener;
    return opener;
}

} // namespace quill
