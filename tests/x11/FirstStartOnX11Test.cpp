// What a new user meets first: a start without a display says why in one line; the tray icon is
// drawn in the panel's foreground on a light and on a dark panel, and follows a new palette; the
// windows carry their own titles and the application's icon (screenshots in test-artifacts/app/).
#include "app/shell/StatusItem.h"

#include "TrayQueries.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <cmath>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");

// Relative luminance of an sRGB colour: each channel is scaled to 0..1, linearised, and weighted
// with green counting most. White gives 1.0 and black gives 0.
double luminance(const QColor &color)
{
    const auto channel = [](double value) {
        value /= 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

// Contrast ratio, always 1 or more whatever the argument order. Equal colours give 1. White
// against black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window ids whose _NET_WM_NAME is exactly this title.
QStringList windowsNamed(const QString &title)
{
    // The title is regex-escaped and anchored with ^ and $, so punctuation in it matches literally
    // and a longer title that merely contains it does not match.
    const QByteArray found = runX11Tool(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--name"),
         QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
    // xdotool prints one window id per line; no match yields an empty list rather than one empty
    // id.
    return QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(FirstStartTest, WithoutADisplayOneLineAndStatusOne)
{
    struct Case
    {
        const char *name;
        const char *display; // nullptr: unset
    };
    // DISPLAY is unset, set to an empty string, or set to a display name with no server behind it;
    // each must fail the same way.
    for (const Case c : {Case {"unset", nullptr}, Case {"empty", ""}, Case {"nobody there", ":97"}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        // Starts from the test display's environment, so DISPLAY is removed before each case sets
        // its own value. HOME and XDG_RUNTIME_DIR point at a fresh directory, so no run sees
        // settings left by another.
        QProcessEnvironment environment = x11Display().environment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        environment.remove(QStringLiteral("DISPLAY"));
        if (c.display)
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(QUILL_APPLICATION));
        ASSERT_TRUE(app.waitForFinished(30000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 1);
        // The exact bytes: one line ending in a newline, and nothing else on stderr.
        EXPECT_EQ(app.readAllStandardError(), "Quillbend Parlex needs an X11 desktop session: no display found\n");
        EXPECT_TRUE(app.readAllStandardOutput().isEmpty());
    }
}

class TrayPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The window manager is started only if none is running yet, so later tests reuse it.
        if (!x11Display().hasWindowManager()) {
            ASSERT_TRUE(x11Display().startWindowManager());
        }
        ASSERT_TRUE(QDir().mkpath(artifacts));
    }
    void TearDown() override
    {
        if (m_tray)
            x11Display().stopClient(m_tray);
    }

    // trayer along the top edge in one opaque colour.
    void startTray(const QColor &panel)
    {
        // Only one tray runs at a time; a new panel colour replaces the previous tray.
        if (m_tray)
            x11Display().stopClient(m_tray);
        // The alpha byte is masked off and the value padded to six hex digits: QColor(36, 36, 38)
        // gives "0x242426".
        const QString tint = QStringLiteral("0x%1").arg(panel.rgb() & 0xffffff, 6, 16, QLatin1Char('0'));
        m_tray = x11Display().startClient(
            QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
             QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--align"), QStringLiteral("right"),
             QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--transparent"),
             QStringLiteral("true"), QStringLiteral("--alpha"), QStringLiteral("0"), QStringLiteral("--tint"), tint});
        ASSERT_TRUE(m_tray);
    }

    QProcess *m_tray = nullptr;
};

// The symbol against the panel behind it, measured on the screen.
struct PanelShot
{
    QImage image;
    QColor panel;
    double bestContrast = 0;
};

PanelShot shootIcon(const QRect &icon, const QString &file)
{
    PanelShot shot;
    // The icon with some panel around it, four times as large for the eye.
    const QRect around = icon.adjusted(-40, -1, 40, 1).intersected(QGuiApplication::primaryScreen()->geometry());
    shot.image = QGuiApplication::primaryScreen()
                     ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                     .toImage();
    // The panel colour is sampled two pixels in from the left, in the middle row, which lies in
    // the left margin and off the icon.
    shot.panel = shot.image.pixelColor(2, shot.image.height() / 2);
    const QRect inside = icon.translated(-around.topLeft());
    // The highest contrast of any single icon pixel counts, so anti-aliased edges and transparent
    // corners do not pull the result down.
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            shot.bestContrast = std::max(shot.bestContrast, contrast(shot.image.pixelColor(x, y), shot.panel));
    }
    // Nearest-pixel scaling keeps the pixels sharp. Each retry overwrites the file, so the saved
    // image is the last attempt.
    shot.image.scaled(shot.image.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(file);
    return shot;
}

TEST_F(TrayPanelTest, TheSymbolTakesThePanelsForegroundOnLightAndDarkAndFollowsThePalette)
{
    const QPalette original = QGuiApplication::palette();
    // The guard restores the palette even when an ASSERT leaves the test early.
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    struct Case
    {
        const char *name;
        QPalette palette;
        QColor panel;
    };
    const QPalette light = lightPalette(original);
    const Case cases[] = {{"light", light, QColor(242, 242, 242)}, {"dark", darkPalette(), QColor(36, 36, 38)}};

    QMenu menu;
    // The item is built under the light palette, so the dark case is the one that proves the
    // symbol re-tints on a palette change.
    QApplication::setPalette(light);
    StatusItem item(&menu);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The desktop's theme reaches the application as its palette: the symbol re-tints.
        QApplication::setPalette(c.palette);
        EXPECT_TRUE(waitUntil([&] { return item.symbolColor() == c.palette.color(QPalette::WindowText); }, 5s));
        startTray(c.panel);
        ASSERT_TRUE(waitUntil(
            [&] {
                const QRect icon = item.icon()->geometry();
                // A top edge above 24 means the icon sits inside the 24-pixel panel along the top,
                // not somewhere else on the screen.
                return !icon.isEmpty() && icon.top() < 24;
            },
            30s));
        // The panel paints itself and the icon on its own time.
        PanelShot shot;
        // The result is ignored on purpose. The screen is shot again until the panel colour
        // matches and the icon reaches 7:1, or 30 s pass; the checks below then report on the last
        // shot.
        waitUntil(
            [&] {
                shot = shootIcon(item.icon()->geometry(),
                                 artifacts + QStringLiteral("/tray-") + QString::fromLatin1(c.name) + ".png");
                return contrast(shot.panel, c.panel) < 1.1 && shot.bestContrast >= 7;
            },
            30s);
        // Within 1.1:1 of the colour given to trayer, which confirms the measurement was taken
        // against the panel itself.
        EXPECT_LT(contrast(shot.panel, c.panel), 1.1) << "the panel is " << shot.panel.name().toStdString();
        // A light grey on light grey was 1.25:1.
        EXPECT_GE(shot.bestContrast, 7) << c.name;
    }
}

class WindowsOfTheApplicationTest : public TrayPanelTest
{
protected:
    // The home directory for both application starts, kept for the whole test so the second start
    // sees what the first left there.
    QTemporaryDir m_home;
};

TEST_F(WindowsOfTheApplicationTest, TitlesAsGivenAndTheApplicationsIcon)
{
    ASSERT_TRUE(m_home.isValid());
    // A tray must be running for the wait on trayIconEmbedded below to succeed.
    startTray(QColor(242, 242, 242));
    const auto check = [](const QString &title, const QString &screenshot) {
        QStringList ids;
        // The assignment inside the lambda keeps the ids from the last poll. On a timeout, the
        // whole window tree is printed for diagnosis.
        EXPECT_TRUE(waitUntil([&] { return !(ids = windowsNamed(title)).isEmpty(); }, 30s))
            << title.toStdString() << "\n"
            << runX11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
        // The failure is already recorded; xprop would have no id to query.
        if (ids.isEmpty())
            return;
        const QByteArray name = runX11Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), ids.first(),
                                                                      QStringLiteral("_NET_WM_NAME")});
        // Exact equality, so a title with anything appended fails.
        EXPECT_EQ(name.trimmed(), "_NET_WM_NAME(UTF8_STRING) = \"" + title.toUtf8() + "\"");
        const QByteArray icon = runX11Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), ids.first(),
                                                                      QStringLiteral("_NET_WM_ICON")});
        // Only checks that xprop lists an icon for the window; the size and pixels are not
        // compared.
        EXPECT_TRUE(icon.contains("Icon (")) << title.toStdString() << ": " << icon.left(200).toStdString();
        // For the eye: the title bar with its icon.
        waitUntil([] { return false; }, 500ms);
        runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), screenshot});
    };

    ApplicationProcess app(m_home);
    app.start();
    ASSERT_TRUE(waitUntil(trayIconEmbedded, 30s)) << app.output().toStdString();
    check(QStringLiteral("Welcome to Quillbend Parlex"), artifacts + QStringLiteral("/window-onboarding.png"));

    // Closed the way a user closes it (openbox's Alt+F4), a second start opens the preferences.
    const QStringList onboarding = windowsNamed(QStringLiteral("Welcome to Quillbend Parlex"));
    ASSERT_FALSE(onboarding.isEmpty());
    // The --sync option waits until the window is active, so Alt+F4 reaches this window and no
    // other.
    runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), onboarding.first()});
    runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
    ASSERT_TRUE(waitUntil(
        [] {
            // --onlyvisible, so a window that is unmapped but not destroyed also counts as closed.
            return runX11Tool(QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                               QStringLiteral("^Welcome to Quillbend Parlex$")})
                .trimmed()
                .isEmpty();
        },
        10s));
    ApplicationProcess second(m_home);
    second.start();
    // The second process is required to exit within 30 s; the preferences window is then looked up
    // by its title.
    ASSERT_TRUE(second.process().waitForFinished(30000));
    check(QStringLiteral("Quillbend Parlex Preferences"), artifacts + QStringLiteral("/window-preferences.png"));
    EXPECT_FALSE(HasFailure()) << app.output().toStdString();
    // The title must not carry the application's name appended after it.
    EXPECT_TRUE(windowsNamed(QStringLiteral("Quillbend Parlex Preferences — Quillbend Parlex")).isEmpty());
}

} // namespace
} // namespace quill::test
