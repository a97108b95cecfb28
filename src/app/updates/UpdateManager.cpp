/*
 * Runs update checks around an Updater, whose signals it wires up once in the constructor, and
 * keeps the chosen channel in a key-value store. It shows at most one window at a time: a checking
 * or downloading progress dialog, an offer, or a message. m_window holds that window; showWindow
 * replaces it and closeWindow retires it, cutting its signals so a replaced dialog's buttons can
 * no longer act. m_downloading marks a download in progress, which gates progress updates and
 * keeps unrequested offers away. A process-wide instance is reachable through shared() after
 * setShared.
 */
#include "app/updates/UpdateManager.h"

#include "app/ActivationPolicy.h"
#include "dictation/UrlOpener.h"
#include "platform/KeyValueStore.h"
#include "settings/DebugLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

namespace quill {

namespace {

// Set only by setShared; the destructor clears it only if it still points at the instance being
// destroyed.
UpdateManager *s_shared = nullptr;

const QString noFeedText = QStringLiteral("This build doesn't check for updates.");
// Download progress is scaled to 0..1000 so that byte counts beyond int still fit the bar.
// Example: 250 of 1000 bytes gives 250*1000/1000 = 250.
constexpr int progressSteps = 1000;
// Wide enough for a version's explanation on a few lines.
constexpr int textWidthInCharacters = 64;

// 64 average character widths in the window's own font.
int textWidth(const QWidget *window) { return window->fontMetrics().averageCharWidth() * textWidthInCharacters; }

// Qt sizes a message box to its first line, which squeezes a longer explanation under a short one.
void keepTextWidth(QMessageBox *box)
{
    // Any layout other than a grid is left alone. The spacer fills a new bottom row across every
    // column, setting a minimum width without taking height.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(textWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
}

// A maximum of 0 makes the bar a busy indicator. With auto-close and auto-reset off, reaching the
// maximum neither hides nor resets the dialog; it stays until closeWindow. A minimum duration of 0
// shows it at once.
QProgressDialog *makeProgress(const QString &text, int maximum)
{
    auto *progress = new QProgressDialog(text, QStringLiteral("Cancel"), 0, maximum);
    progress->setWindowTitle(UpdateManager::windowTitle);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setMinimumWidth(textWidth(progress));
    return progress;
}

// Only exactly "beta" is beta: a missing, unreadable or unknown value is stable.
UpdateChannel storedChannel(const KeyValueStore &defaults)
{
    const std::optional<QByteArray> raw = defaults.value(UpdateManager::channelKey);
    return raw && *raw == "beta" ? UpdateChannel::beta : UpdateChannel::stable;
}

// Gives an empty string when the host is fine, or one of two messages: no host at all, or a host
// that feedURL rejected.
QString hostWarning(const QString &host, const QString &channel, const QUrl &feed, const char *setting)
{
    if (host.isEmpty())
        return QStringLiteral("No %1 update feed host is set (%2): that channel doesn't check for updates.")
            .arg(channel, QLatin1String(setting));
    if (feed.isEmpty())
        return QStringLiteral("The %1 update feed host \"%2\" (%3) is not a host name: that channel doesn't check "
                              "for updates.")
            .arg(channel, host, QLatin1String(setting));
    return {};
}

} // namespace

UpdateManager::UpdateManager(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // An empty version from the caller falls back to the application's own.
    if (m_services.currentVersion.isEmpty())
        m_services.currentVersion = QCoreApplication::applicationVersion();
    for ([[maybe_unused]] const QString &warning : validateInfoPlistKeys(m_services.settings))
        debugLog("⚠️", warning);
    // Nothing is written until the user picks a channel.
    m_currentChannel = storedChannel(*m_services.defaults);

    Updater *updater = m_services.updater;
    // The Updater asks for the feed address on each check. It is computed from the stored channel
    // rather than m_currentChannel, and the destructor clears it because the lambda captures this.
    updater->setFeedAddress([this] { return currentFeedURL(); });
    // Its current value and every later one, each through the event loop.
    connect(updater, &Updater::canCheckForUpdatesChanged, this, &UpdateManager::setCanCheckForUpdates,
            Qt::QueuedConnection);
    // Deferred until after the constructor returns; setCanCheckForUpdates still emits only when
    // the value differs from the one held.
    QMetaObject::invokeMethod(
        this, [this] { setCanCheckForUpdates(m_services.updater->canCheckForUpdates()); }, Qt::QueuedConnection);

    connect(updater, &Updater::updateFound, this, &UpdateManager::updateFound);
    // A scheduled check that finds nothing stays silent.
    connect(updater, &Updater::updateNotFound, this, [this](bool userInitiated) {
        if (userInitiated)
            showMessage(false, QStringLiteral("You're up to date."),
                        QStringLiteral("Quillbend Parlex %1 is the newest version.").arg(m_services.currentVersion));
    });
    connect(updater, &Updater::checkFailed, this, [this](const QString &reason, bool userInitiated) {
        if (userInitiated)
            showMessage(true, QStringLiteral("Quillbend Parlex couldn't check for updates."), reason);
    });
    // Ignored unless the current window is a progress dialog and a download is flagged. A total of
    // zero or less means the size is unknown: the bar is left alone, which also avoids dividing by
    // zero.
    connect(updater, &Updater::downloadProgress, this, [this](qint64 received, qint64 total) {
        auto *progress = qobject_cast<QProgressDialog *>(m_window.data());
        if (!progress || !m_downloading || total <= 0)
            return;
        progress->setValue(static_cast<int>(received * progressSteps / total));
        // The bar sits at its maximum while verification runs; auto-close is off, so the dialog
        // stays open.
        if (received == total)
            progress->setLabelText(QStringLiteral("Verifying the update's signature…"));
    });
    connect(updater, &Updater::updateDownloaded, this, &UpdateManager::updateDownloaded);
    connect(updater, &Updater::downloadFailed, this, [this](const QString &reason) {
        // The flag is cleared before the message replaces the progress dialog.
        m_downloading = false;
        showMessage(true, QStringLiteral("The update couldn't be downloaded."), reason);
    });

    // Started only after every connection is in place.
    updater->start();
    debugLog("🔄 Update channel:", toRaw(m_currentChannel), "feed:", currentFeedURLString());
}

UpdateManager::~UpdateManager()
{
    m_services.updater->setFeedAddress({});
    closeWindow();
    if (s_shared == this)
        s_shared = nullptr;
}

UpdateManager &UpdateManager::shared()
{
    // qFatal aborts the process.
    if (!s_shared)
        qFatal("UpdateManager::shared() used before the application installed one");
    return *s_shared;
}

void UpdateManager::setShared(UpdateManager *manager) { s_shared = manager; }

void UpdateManager::setCanCheckForUpdates(bool canCheck)
{
    // Repeated values are dropped, so listeners hear only changes.
    if (canCheck == m_canCheckForUpdates)
        return;
    m_canCheckForUpdates = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

void UpdateManager::setCurrentChannel(UpdateChannel channel)
{
    m_currentChannel = channel;
    // The in-memory channel changes even if the write fails. currentFeedURL reads the store, so
    // the feed follows what was actually written.
    if (!m_services.defaults->setValue(channelKey, toRaw(channel).toUtf8()))
        debugLog("❌ The update channel couldn't be stored:", m_services.defaults->errorString());
    debugLog("🔄 Update channel:", toRaw(channel), "feed:", currentFeedURLString());
    Q_EMIT currentChannelChanged(channel);
}

QUrl UpdateManager::currentFeedURL() const { return feedURL(storedChannel(*m_services.defaults), m_services.settings); }

// The signing key is checked first: missing, or not decodable. With no host at all, a single
// combined warning is returned; otherwise each host is checked on its own.
QStringList UpdateManager::validateInfoPlistKeys(const UpdateSettings &settings)
{
    QStringList warnings;
    if (settings.publicKey.isEmpty())
        warnings << QStringLiteral("No update signing key is set (QUILL_UPDATE_PUBLIC_KEY): updates can't be "
                                   "verified, so none will be downloaded.");
    else if (!Updater::publicKeyFromBase64(settings.publicKey))
        warnings << QStringLiteral("The update signing key (QUILL_UPDATE_PUBLIC_KEY) is not the base64 of an Ed25519 "
                                   "public key: signature verification will fail.");
    if (settings.stableHost.isEmpty() && settings.betaHost.isEmpty()) {
        warnings << QStringLiteral("No update feed hosts are set (QUILL_UPDATE_STABLE_HOST, QUILL_UPDATE_BETA_HOST): "
                                   "this build doesn't check for updates.");
        return warnings;
    }
    for (const QString &warning : {hostWarning(settings.stableHost, QStringLiteral("stable"),
                                               feedURL(UpdateChannel::stable, settings), "QUILL_UPDATE_STABLE_HOST"),
                                   hostWarning(settings.betaHost, QStringLiteral("beta"),
                                               feedURL(UpdateChannel::beta, settings), "QUILL_UPDATE_BETA_HOST")}) {
        if (!warning.isEmpty())
            warnings << warning;
    }
    return warnings;
}

void UpdateManager::checkForUpdates()
{
    // A check or a download on screen: the user finds it again.
    if (m_window && (m_downloading || qobject_cast<QProgressDialog *>(m_window.data()))) {
        showWindow(m_window);
        return;
    }
    // No usable feed for the stored channel: an information message is shown and no check is
    // started.
    if (currentFeedURL().isEmpty()) {
        showMessage(false, noFeedText, {});
        return;
    }
    // The busy dialog appears before the Updater is asked, so its signals find it already on
    // screen.
    showChecking();
    m_services.updater->checkForUpdates();
}

void UpdateManager::updateFound(const UpdateItem &item, bool userInitiated)
{
    // A scheduled offer never covers what the user is looking at.
    if (!userInitiated && (m_window || m_downloading))
        return;
    // A check the user asked for replaces whatever window is open, including its own checking
    // dialog.
    showOffer(item);
}

void UpdateManager::updateDownloaded(const UpdateItem &item, const QString &filePath)
{
    // The download is over, so progress signals are ignored again and scheduled offers may show.
    m_downloading = false;
    // Verified: the user installs it from there, as they installed this build.
    const QFileInfo file(filePath);
    // Opens the folder that holds the downloaded file, then the release page if there is one.
    m_services.urlOpener->open(QUrl::fromLocalFile(file.absolutePath()));
    if (!item.releasePage.isEmpty())
        m_services.urlOpener->open(item.releasePage);
    showMessage(false, QStringLiteral("Quillbend Parlex %1 is ready to install.").arg(item.version),
                QStringLiteral("%1 was downloaded and its signature verified. Install it from the folder that just "
                               "opened, the way you installed Quillbend Parlex.")
                    .arg(file.fileName()));
}

void UpdateManager::showWindow(QWidget *window)
{
    // A new window retires the old one first; a dialog is opened window-modal with open(). Passing
    // the current window again only brings it forward.
    if (window != m_window) {
        closeWindow();
        m_window = window;
        if (auto *dialog = qobject_cast<QDialog *>(window))
            dialog->open();
    }
    // The activation policy is used when one was given; otherwise the window is simply shown and
    // raised.
    if (m_services.activation) {
        m_services.activation->activate(window);
    } else {
        window->show();
        window->raise();
    }
}

void UpdateManager::closeWindow()
{
    // Cleared first, so calls made while it closes see no window. deleteLater is needed because
    // this is reached from the window's own signal handlers.
    QWidget *window = std::exchange(m_window, nullptr);
    if (!window)
        return;
    // Replaced or done: its own cancel and finish must not act any more.
    disconnect(window, nullptr, this, nullptr);
    window->hide();
    window->deleteLater();
}

void UpdateManager::showChecking()
{
    // No known length for a check: a busy indicator.
    QProgressDialog *progress = makeProgress(QStringLiteral("Checking for updates…"), 0);
    const auto cancel = [this] {
        m_services.updater->cancel();
        closeWindow();
    };
    // The button, the window's close button and Escape.
    connect(progress, &QProgressDialog::canceled, this, cancel);
    connect(progress, &QDialog::rejected, this, cancel);
    showWindow(progress);
}

void UpdateManager::showMessage(bool warning, const QString &text, const QString &informativeText)
{
    // No parent: its lifetime ends through closeWindow's deleteLater.
    auto *box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, windowTitle, text);
    box->setInformativeText(informativeText);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    keepTextWidth(box);
    // Covers OK and closing the box alike.
    connect(box, &QDialog::finished, this, [this] { closeWindow(); });
    showWindow(box);
}

void UpdateManager::showOffer(const UpdateItem &item)
{
    auto *box = new QMessageBox(
        QMessageBox::Information, windowTitle,
        QStringLiteral("Quillbend Parlex %1 is available — you have %2.").arg(item.version, m_services.currentVersion));
    // hasDownload decides both the explanation and the action button: download and verify, or open
    // the release page.
    box->setInformativeText(item.hasDownload() ? QStringLiteral(
                                "Quillbend Parlex downloads it, verifies its signature and opens its folder for you to "
                                "install it.")
                                               : QStringLiteral("Its release page tells how to install it."));
    QPushButton *act
        = box->addButton(item.hasDownload() ? QStringLiteral("Install Update") : QStringLiteral("View Release Page"),
                         QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(act);
    keepTextWidth(box);
    // The item is captured by value because the lambda runs after this call returns.
    // showDownloading goes through showWindow, which disconnects this box first, so the box's own
    // finished signal can no longer close the progress dialog.
    connect(box, &QMessageBox::buttonClicked, this, [this, act, item](QAbstractButton *button) {
        if (button != act) {
            closeWindow();
        } else if (item.hasDownload()) {
            showDownloading(item);
        } else {
            m_services.urlOpener->open(item.releasePage);
            closeWindow();
        }
    });
    // Closed without a button.
    connect(box, &QDialog::finished, this, [this] { closeWindow(); });
    showWindow(box);
}

void UpdateManager::showDownloading(const UpdateItem &item)
{
    // A determinate bar of progressSteps steps, unlike the busy checking dialog.
    QProgressDialog *progress
        = makeProgress(QStringLiteral("Downloading Quillbend Parlex %1…").arg(item.version), progressSteps);
    const auto cancel = [this] {
        m_downloading = false;
        m_services.updater->cancel();
        closeWindow();
    };
    connect(progress, &QProgressDialog::canceled, this, cancel);
    connect(progress, &QDialog::rejected, this, cancel);
    // Set before the dialog appears and before the download starts, so early progress signals are
    // accepted and no scheduled offer interrupts.
    m_downloading = true;
    showWindow(progress);
    // The download is requested last, once its dialog and handlers are in place.
    m_services.updater->downloadUpdate(item);
}

} // namespace quill
