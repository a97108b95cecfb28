// Browser sign-in on the desktop: the sign-in page opens in the user's default browser, and
// the front end's redirect to the application's URL scheme comes back, through the desktop
// and the running instance, as callbackReceived(). Nothing here judges a callback: any web
// page or program can open such an address, so the receiver accepts one only while a sign-in
// that the user started is waiting.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace quill {

class BrowserSignIn : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Opens the address in the default browser; false when no browser could be asked. A
    // browser that turns out not to start after this returned true is told by openFailed().
    virtual bool open(const QUrl &address) = 0;

    // Why the desktop would not bring the sign-in's callback back here (another program handles
    // the scheme, or ours could not be registered); empty when it would.
    QString callbackProblem() const { return m_callbackProblem; }
    void setCallbackProblem(const QString &problem) { m_callbackProblem = problem; }

    // Hands in an address of the application's scheme, exactly as the desktop passed it.
    void deliverCallback(const QString &address) { Q_EMIT callbackReceived(address); }

Q_SIGNALS:
    void callbackReceived(const QString &address);
    // The desktop said that nothing opened the address given to open().
    void openFailed(const QUrl &address);

private:
    QString m_callbackProblem;
};

} // namespace quill
