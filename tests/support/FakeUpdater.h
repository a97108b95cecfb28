// An updater that only records what it is asked and reports what the test makes it report.
#pragma once

#include "platform/Updater.h"

#include <QList>

namespace quill::test {

class FakeUpdater final : public Updater
{
public:
    int starts = 0;
    int userChecks = 0;
    int cancels = 0;
    QList<UpdateItem> downloads;
    // The feed address each user check asked for.
    QList<QUrl> feedAddresses;
    bool canCheck = false;

    void start() override { ++starts; }
    void checkForUpdates() override
    {
        ++userChecks;
        feedAddresses.append(feedAddress());
    }
    void downloadUpdate(const UpdateItem &item) override { downloads.append(item); }
    void cancel() override { ++cancels; }
    bool canCheckForUpdates() const override { return canCheck; }

    void setCanCheck(bool value)
    {
        canCheck = value;
        Q_EMIT canCheckForUpdatesChanged(value);
    }
    // What a check would read now.
    QUrl currentFeedAddress() const { return feedAddress(); }
};

} // namespace quill::test
