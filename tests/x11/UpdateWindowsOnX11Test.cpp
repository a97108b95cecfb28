// The update windows on a real X server, each state of a check and a download driven through a
// fake updater: screenshots, light and dark, go to test-artifacts/updates/.
#include "X11TestSupport.h"

#include "app/ActivationPolicy.h"
#include "app/updates/UpdateManager.h"
#include "platform/KeyValueStore.h"
#include "support/FakeUpdater.h"
#include "support/FakeUrlOpener.h"
#include "support/TaskRunner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTest>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

// Screenshots land here as name-light.png and name-dark.png; SetUp creates the folder before each
// test.
const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/updates");

// Without a file the item has only a version and a release page; with one it also has a download
// address, a length of 48,000,000 bytes and a 64-byte signature, which the test uses to reach the
// release-page offer and the install offer.
UpdateItem release(bool withFile)
{
    UpdateItem item;
    item.version = QStringLiteral("1.5.0");
    item.releasePage = QUrl(QStringLiteral("https://quillbend.example/releases/1.5.0"));
    if (withFile) {
        item.downloadAddress = QUrl(QStringLiteral("https://cdn.quillbend.example/parlex-1.5.0.deb"));
        item.length = 48'000'000;
        item.signature = QByteArray(64, 's');
    }
    return item;
}

class UpdateWindowsOnX11Test : public ::testing::Test
{
protected:
    // Every service points at a fixture member; manager is declared last, so it is destroyed
    // before the fakes it uses.
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().isRunning());
        ASSERT_TRUE(QDir().mkpath(artifacts));
        UpdateManager::Services services;
        services.defaults = &defaults;
        services.updater = &updater;
        services.urlOpener = &opener;
        services.activation = &activation;
        services.settings = {QStringLiteral("releases.quillbend.example"), QStringLiteral("cdn.quillbend.example"), {}};
        services.currentVersion = QStringLiteral("1.4.2");
        manager = std::make_unique<UpdateManager>(std::move(services));
    }

    // The window on screen, mapped and drawn, in both palettes.
    void save(const QString &name)
    {
        QWidget *window = manager->window();
        ASSERT_TRUE(window) << qPrintable(name);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << qPrintable(name);
        const QPalette original = QGuiApplication::palette();
        // Each state is shot twice, once with the current palette and once with darkPalette(),
        // before the palette is put back.
        for (const auto &[palette, suffix] : {std::pair {original, "light"}, std::pair {darkPalette(), "dark"}}) {
            QApplication::setPalette(palette);
            // Lets the palette change repaint the window before it is grabbed.
            QCoreApplication::processEvents();
            const QImage shot = window->grab().toImage();
            EXPECT_TRUE(shot.save(artifacts + QLatin1Char('/') + name + QLatin1Char('-') + QLatin1String(suffix)
                                  + QStringLiteral(".png")))
                << qPrintable(name);
            // Nothing is cut off: every button shows its whole text.
            for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
                if (button->isVisible()) {
                    // Only visible buttons are checked, since a state's hidden buttons may keep a
                    // stale size.
                    EXPECT_GE(button->width(), button->sizeHint().width()) << qPrintable(button->text());
                }
            }
        }
        QApplication::setPalette(original);
    }

    void click(const QString &text)
    {
        // Clicks the first button whose text matches exactly; with none, the failure is recorded
        // but the test goes on.
        for (QAbstractButton *button : manager->window()->findChildren<QAbstractButton *>()) {
            if (button->text() == text) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << qPrintable(text);
    }

    InMemoryKeyValueStore defaults;
    FakeUpdater updater;
    FakeUrlOpener opener;
    ActivationPolicy activation;
    std::unique_ptr<UpdateManager> manager;
};

TEST_F(UpdateWindowsOnX11Test, EveryStateOfACheckAndADownload)
{
    // Each signal below is emitted by hand, so the window is saved in each state it reaches, one
    // step at a time.
    manager->checkForUpdates();
    save(QStringLiteral("checking"));
    Q_EMIT updater.updateNotFound(true);
    save(QStringLiteral("up-to-date"));

    manager->checkForUpdates();
    Q_EMIT updater.checkFailed(QStringLiteral("The update server couldn't be reached: Connection refused"), true);
    save(QStringLiteral("check-failed"));

    Q_EMIT updater.updateFound(release(false), true);
    save(QStringLiteral("offer-release-page"));
    Q_EMIT updater.updateFound(release(true), true);
    save(QStringLiteral("offer-install"));

    click(QStringLiteral("Install Update"));
    // 19,200,000 of 48,000,000 bytes is 40 % of the download.
    Q_EMIT updater.downloadProgress(19'200'000, 48'000'000);
    save(QStringLiteral("downloading"));
    // Progress at the full length is saved as "verifying".
    Q_EMIT updater.downloadProgress(48'000'000, 48'000'000);
    save(QStringLiteral("verifying"));
    Q_EMIT updater.downloadFailed(QStringLiteral("The update's signature doesn't match; the file was deleted."));
    save(QStringLiteral("download-failed"));

    // A new offer and a second click restart the download after the failure, so the downloaded
    // signal finds a download under way.
    Q_EMIT updater.updateFound(release(true), true);
    click(QStringLiteral("Install Update"));
    Q_EMIT updater.updateDownloaded(release(true),
                                    QStringLiteral("/home/user/.cache/Quillbend/updates/quillbend-parlex-1.5.0.deb"));
    save(QStringLiteral("ready-to-install"));
    // Two URL opens in all by this point in the test.
    EXPECT_EQ(opener.opened.size(), 2);

    // Without activation or host settings, the manager is built as it is for the "no-feed" state.
    UpdateManager::Services plain;
    plain.defaults = &defaults;
    plain.updater = &updater;
    plain.urlOpener = &opener;
    plain.currentVersion = QStringLiteral("1.4.2");
    // The old manager, and with it its window, goes before the new one is built.
    manager.reset();
    manager = std::make_unique<UpdateManager>(std::move(plain));
    manager->checkForUpdates();
    save(QStringLiteral("no-feed"));
}

} // namespace
} // namespace quill::test
