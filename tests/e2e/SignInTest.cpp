// The whole sign-in road of a new user: a fresh profile with no key and no handler, a stand-in
// browser as the user's default (it follows the sign-in address to the fake front end and opens
// the front end's redirect with xdg-open, as a browser does), the onboarding's "Sign In to Get
// Started" clicked through XTest, then a dictation. Also: no browser at all, a forged callback
// without the sign-in's state, and one with a wrong state.
#include "E2ESupport.h"

#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "platform/linux/system/SettingsKeyValueStore.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrlQuery>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

enum class FrontEnd {
    givesItsState, // the key and the sign-in's own state
    dropsTheState, // a forger's page: the key alone
    forgesTheState, // a stale or forged page: another state
};

class SignInTest : public E2ETest
{
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *tool : {"xdg-open", "curl", "xdotool", "import"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QUILL_SKIP_OR_FAIL(std::string(tool) + " is not installed");
        }
        m_web.setHandler("GET", "/desktop-auth", [this](const RecordedRequest &request) {
            const QUrlQuery query(QUrl(QString::fromUtf8(request.target)));
            QString callback = QStringLiteral("quillbend://auth?key=") + serviceKey;
            if (m_frontEnd == FrontEnd::givesItsState)
                callback += QStringLiteral("&state=") + query.queryItemValue(QStringLiteral("state"));
            else if (m_frontEnd == FrontEnd::forgesTheState)
                callback += QStringLiteral("&state=AAAAAAAAAAAAAAAAAAAAAA");
            FakeResponse redirect = FakeResponse::text(302, QByteArray());
            redirect.header("Location", callback.toUtf8());
            return redirect;
        });
    }

    // A user who never signed in: no key, the onboarding not done, no handler for "quillbend:".
    // The recognizer on the device keeps the dictation at home.
    void startFresh(bool withBrowser)
    {
        RoadSettings road;
        presetSettings(road);
        SettingsKeyValueStore file(m_home.path() + QStringLiteral("/config/Quillbend/Parlex.conf"));
        file.setBool(QStringLiteral("onboarding_completed"), false);
        if (withBrowser)
            installStandInBrowser();
        m_app = std::make_unique<ApplicationProcess>(m_home);
        if (!withBrowser) {
            // Nothing installed on this machine may answer for the web either.
            m_app->setEnvironment(QStringLiteral("XDG_DATA_DIRS"), m_home.filePath(QStringLiteral("no-system")));
            m_app->setEnvironment(QStringLiteral("BROWSER"), QString());
        }
        startApplication(*m_app);
        ASSERT_TRUE(waitUntil([this] { return !onboardingWindow().isEmpty(); }, 60s)) << m_app->output().toStdString();
    }

    // A script registered as the default browser: it asks for the page and opens where the
    // page redirects, through the desktop, as a browser hands over an address it can't show.
    void installStandInBrowser()
    {
        const QString script = m_home.filePath(QStringLiteral("stand-in-browser"));
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "location=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1\n"
                   "[ -n \"$location\" ] || exit 1\n"
                   "exec xdg-open \"$location\"\n");
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner);
        QFile entry(m_home.filePath(QStringLiteral("data/applications/stand-in-browser.desktop")));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Stand-in Browser\nExec=" + script.toUtf8()
                    + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        entry.close();
        QDir().mkpath(m_home.filePath(QStringLiteral("config")));
        QFile list(m_home.filePath(QStringLiteral("config/mimeapps.list")));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write("[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
                   "x-scheme-handler/https=stand-in-browser.desktop\n");
    }

    static QString onboardingWindow() { return windowNamed(QStringLiteral("Welcome to Quillbend Parlex")); }

    static QString windowNamed(const QString &title)
    {
        const QByteArray found
            = runX11Tool(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
        return QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    }

    // Clicks the onboarding's main button, found on the window's picture as the one wide block
    // of the accent colour in the middle of the window.
    void clickSignIn()
    {
        const QString window = onboardingWindow();
        ASSERT_FALSE(window.isEmpty());
        runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        std::optional<QPoint> button;
        // The window may still be drawing its first frame.
        waitUntil(
            [&] {
                button = accentBlock(window);
                return button.has_value();
            },
            20s);
        ASSERT_TRUE(button.has_value()) << "no sign-in button on the onboarding window";
        Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
        ASSERT_NE(display, nullptr);
        XTestFakeMotionEvent(display, -1, button->x(), button->y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        XCloseDisplay(display);
    }

    // The root coordinates of the centre of the largest run of blue rows in the middle band.
    static std::optional<QPoint> accentBlock(const QString &window)
    {
        const QByteArray geometry = runX11Tool(
            QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        int x = 0;
        int y = 0;
        for (const QByteArray &line : geometry.split('\n')) {
            if (line.startsWith("X="))
                x = line.mid(2).toInt();
            else if (line.startsWith("Y="))
                y = line.mid(2).toInt();
        }
        const QImage picture = QImage::fromData(
            runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}), "PNG");
        if (picture.isNull())
            return std::nullopt;
        qsizetype count = 0;
        qint64 sumX = 0;
        qint64 sumY = 0;
        for (int row = picture.height() / 3; row < picture.height() * 3 / 4; ++row) {
            for (int column = 0; column < picture.width(); ++column) {
                const QColor c = picture.pixelColor(column, row);
                if (c.blue() - c.red() > 60 && c.blue() > 120 && c.saturation() > 100) {
                    ++count;
                    sumX += column;
                    sumY += row;
                }
            }
        }
        // A button's worth of fill, not the link's letters.
        if (count < 2000)
            return std::nullopt;
        return QPoint(x + int(sumX / count), y + int(sumY / count));
    }

    bool logged(const QByteArray &line) { return m_app->output().contains(line); }

    FrontEnd m_frontEnd = FrontEnd::givesItsState;
};

TEST_F(SignInTest, NewUserSignsInThroughTheBrowserAndDictates)
{
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        QUILL_SKIP_OR_FAIL("the PocketSphinx English model is not installed");
    startFresh(true);
    if (HasFatalFailure())
        return;
    // Signed out, no shortcut is taken.
    EXPECT_FALSE(logged("Hotkey manager started"));
    clickSignIn();
    ASSERT_TRUE(waitForShortcut(*m_app)) << m_app->output().toStdString();
    EXPECT_TRUE(logged("Signed in through the browser")) << m_app->output().toStdString();
    screenshot(QStringLiteral("signed-in"));
    // The user's other associations are as they were.
    QFile list(m_home.filePath(QStringLiteral("config/mimeapps.list")));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    const QByteArray associations = list.readAll();
    EXPECT_TRUE(associations.contains("x-scheme-handler/https=stand-in-browser.desktop\n"));
    EXPECT_TRUE(associations.contains("x-scheme-handler/quillbend=com.quillbend.parlex.desktop;"));

    m_receiver.clear();
    ASSERT_TRUE(dictate(speech(QStringLiteral("the weather is nice today"))));
    ASSERT_TRUE(waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, 60s))
        << m_app->output().toStdString();
    EXPECT_TRUE(waitUntil([this] { return history().size() == 1; }, 30s)) << m_app->output().toStdString();
    expectCleanExit();
}

TEST_F(SignInTest, WithoutABrowserTheErrorShowsAtOnce)
{
    startFresh(false);
    if (HasFatalFailure())
        return;
    QElapsedTimer sinceClick;
    clickSignIn();
    sinceClick.start();
    ASSERT_TRUE(waitUntil([this] { return logged("Sign-in ended: Failed to start authentication session."); }, 10s))
        << m_app->output().toStdString();
    EXPECT_LT(sinceClick.elapsed(), 2000);
    screenshot(QStringLiteral("no-browser"));
    EXPECT_FALSE(logged("Hotkey manager started"));
    expectCleanExit();
}

TEST_F(SignInTest, ForgedCallbackWithoutStateIsDropped)
{
    m_frontEnd = FrontEnd::dropsTheState;
    startFresh(true);
    if (HasFatalFailure())
        return;
    clickSignIn();
    ASSERT_TRUE(waitUntil([this] { return logged("without the state of this sign-in"); }, 60s))
        << m_app->output().toStdString();
    waitUntil([] { return false; }, 1s);
    // The sign-in still waits for its own callback: nothing asked, checked or stored.
    EXPECT_TRUE(windowNamed(QStringLiteral("Confirm Sign-In")).isEmpty());
    EXPECT_TRUE(m_web.requestsTo("/user").isEmpty());
    EXPECT_FALSE(logged("Sign-in ended"));
    EXPECT_FALSE(logged(serviceKey.toUtf8()));
    EXPECT_FALSE(logged("Hotkey manager started"));
    expectCleanExit();
    // Quitting ended the sign-in that waited.
    EXPECT_TRUE(logged("the waiting sign-in ends")) << m_app->output().toStdString();
}

TEST_F(SignInTest, CallbackWithAWrongStateIsDropped)
{
    m_frontEnd = FrontEnd::forgesTheState;
    startFresh(true);
    if (HasFatalFailure())
        return;
    clickSignIn();
    ASSERT_TRUE(waitUntil([this] { return logged("state of another sign-in"); }, 60s)) << m_app->output().toStdString();
    waitUntil([] { return false; }, 1s);
    // Dropped without a word of the key, and nobody asked about it.
    EXPECT_FALSE(logged(serviceKey.toUtf8()));
    EXPECT_TRUE(windowNamed(QStringLiteral("Confirm Sign-In")).isEmpty());
    EXPECT_TRUE(m_web.requestsTo("/user").isEmpty());
    EXPECT_FALSE(logged("Hotkey manager started"));
    expectCleanExit();
    EXPECT_TRUE(logged("the waiting sign-in ends")) << m_app->output().toStdString();
}

// A returning user whose login keyring is locked at start (a login without its password): the
// keyring's own unlock prompt comes up, and the user cancels it. No Welcome as for a new user; once
// the keyring is unlocked, the key is read and the shortcuts work, without a sign-in.
TEST_F(SignInTest, AReturningUserWithALockedKeyringIsNotWelcomedAnew)
{
    presetSettings(RoadSettings {});
    storeServiceKey();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(m_keyring.lock());
    m_app = std::make_unique<ApplicationProcess>(m_home);
    startApplication(*m_app);
    QString prompt;
    ASSERT_TRUE(waitUntil(
        [&] {
            prompt = windowNamed(QStringLiteral("Unlock Login Keyring"));
            return !prompt.isEmpty();
        },
        60s))
        << m_app->output().toStdString();
    runX11Tool(QStringLiteral("xdotool"),
               {QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt, QStringLiteral("key"),
                QStringLiteral("Escape")});
    ASSERT_TRUE(waitUntil([this] { return logged("no onboarding for a returning user"); }, 60s))
        << m_app->output().toStdString();
    EXPECT_FALSE(logged("Hotkey manager started"));

    ASSERT_TRUE(m_keyring.unlock());
    ASSERT_TRUE(waitForShortcut(*m_app)) << m_app->output().toStdString();
    EXPECT_TRUE(logged("Keyring unlocked"));
    // By now any onboarding would have long been shown.
    EXPECT_TRUE(onboardingWindow().isEmpty());
    EXPECT_TRUE(m_web.requestsTo("/desktop-auth").isEmpty());
    // The key read, the menu loads the account's personas: answered before the quit.
    EXPECT_TRUE(waitUntil([this] { return logged("Personas for the menu loaded"); }, 60s))
        << m_app->output().toStdString();
    expectCleanExit();
}

} // namespace
} // namespace quill::test
