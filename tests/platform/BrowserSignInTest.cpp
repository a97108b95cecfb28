// The desktop browser sign-in hands the address, unchanged, to whatever opens web addresses
// (here a handler of the test's own in place of the user's browser).
#include "platform/linux/DesktopBrowserSignIn.h"

#include <QDesktopServices>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill {
namespace {

class AddressRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &address) { opened.append(address); }
};

TEST(DesktopBrowserSignInTest, OpensTheAddressUnchangedAndRelaysCallbacks)
{
    AddressRecorder browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    DesktopBrowserSignIn signIn;
    const QUrl address(QStringLiteral("https://app.example//desktop-auth?platform=macos"), QUrl::StrictMode);
    EXPECT_TRUE(signIn.open(address));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].toString(QUrl::FullyEncoded),
              QStringLiteral("https://app.example//desktop-auth?platform=macos"));

    QSignalSpy callbacks(&signIn, &BrowserSignIn::callbackReceived);
    signIn.deliverCallback(QStringLiteral("quillbend://auth?key=qb_1"));
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(callbacks[0][0].toString(), QStringLiteral("quillbend://auth?key=qb_1"));
}

} // namespace
} // namespace quill

#include "BrowserSignInTest.moc"
