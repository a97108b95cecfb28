// Browser sign-in through the desktop's default browser. Callbacks reach the application as the
// "quillbend" URL-scheme handler of its desktop entry (see SchemeHandlerRegistration), which
// hands them to the running instance.
#pragma once

#include "platform/BrowserSignIn.h"

#include <QStringList>

#include <chrono>

namespace quill {

class DesktopBrowserSignIn final : public BrowserSignIn
{
    Q_OBJECT

public:
    // The opener is asked with the address as its last argument: "gio open" by default, else
    // xdg-open. Its exit status is the desktop's answer: anything but 0 is a browser that
    // did not open.
    explicit DesktopBrowserSignIn(QObject *parent = nullptr);
    DesktopBrowserSignIn(QString program, QStringList arguments, QObject *parent = nullptr);

    bool open(const QUrl &address) override;

private:
    QString m_program;
    QStringList m_arguments;
};

} // namespace quill
