// BrowserSignIn without a browser: records the addresses it was asked to open, can refuse to
// open them or fail later as a missing browser does, and lets the test play the front end and
// the desktop by delivering callbacks.
#pragma once

#include "platform/BrowserSignIn.h"

#include <QList>
#include <QUrlQuery>

namespace quill::test {

class FakeBrowserSignIn final : public BrowserSignIn
{
public:
    bool open(const QUrl &address) override
    {
        opened.append(address);
        return opens;
    }

    // The state of the last address opened.
    QString state() const
    {
        return opened.isEmpty() ? QString() : QUrlQuery(opened.last()).queryItemValue(QStringLiteral("state"));
    }
    // The front end's answer to the last sign-in: "quillbend://auth?<query>&state=<its state>".
    void answer(const QString &query)
    {
        deliverCallback(QStringLiteral("quillbend://auth?") + query + QStringLiteral("&state=") + state());
    }
    // The desktop found nothing to open the last address with.
    void failToOpen() { Q_EMIT openFailed(opened.last()); }

    QList<QUrl> opened;
    bool opens = true; // false: no browser could be asked
};

} // namespace quill::test
