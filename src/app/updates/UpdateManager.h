// The application's side of software updates: the chosen channel and the feed it names, whether
// a check can start now, and the windows of a check and of a download. The updater does the
// fetching and verifying; a verified file is shown in its folder for the user to install.
#pragma once

#include "app/updates/UpdateChannel.h"
#include "platform/Updater.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace quill {

class ActivationPolicy;
class KeyValueStore;
class UrlOpener;

class UpdateManager : public QObject
{
    Q_OBJECT

public:
    static inline const QString channelKey = QStringLiteral("UpdateChannel");
    static inline const QString windowTitle = QStringLiteral("Software Update");

    struct Services
    {
        KeyValueStore *defaults = nullptr;
        Updater *updater = nullptr;
        UrlOpener *urlOpener = nullptr;
        // Brings each window forward; unset: the window is only shown.
        ActivationPolicy *activation = nullptr;
        UpdateSettings settings;
        // The running version; empty: the application's.
        QString currentVersion;
    };

    // Reads the stored channel, hands the updater its feed and starts it.
    explicit UpdateManager(Services services, QObject *parent = nullptr);
    ~UpdateManager() override;

    // The instance the application made; fatal before it made one.
    static UpdateManager &shared();
    static void setShared(UpdateManager *manager);

    // The updater's value as last delivered through the event loop; false until the first.
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    UpdateChannel currentChannel() const { return m_currentChannel; }
    // Stores the channel at once; the next check reads its feed. Starts no check.
    void setCurrentChannel(UpdateChannel channel);
    // A check the user asked for, with its windows.
    void checkForUpdates();

    // The feed of the stored channel: only exactly "beta" is beta.
    QUrl currentFeedURL() const;
    QString currentFeedURLString() const { return currentFeedURL().toString(); }

    // Warnings about the build's update settings (key and hosts); the constructor logs them.
    static QStringList validateInfoPlistKeys(const UpdateSettings &settings);

    // The window on screen, if any.
    QWidget *window() const { return m_window; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void currentChannelChanged(quill::UpdateChannel channel);

private:
    void setCanCheckForUpdates(bool canCheck);
    void showWindow(QWidget *window);
    void closeWindow();
    void showChecking();
    void showMessage(bool warning, const QString &text, const QString &informativeText);
    void showOffer(const UpdateItem &item);
    void showDownloading(const UpdateItem &item);
    void updateFound(const UpdateItem &item, bool userInitiated);
    void updateDownloaded(const UpdateItem &item, const QString &filePath);

    Services m_services;
    bool m_canCheckForUpdates = false;
    UpdateChannel m_currentChannel = UpdateChannel::stable;
    QPointer<QWidget> m_window;
    bool m_downloading = false;
};

} // namespace quill
