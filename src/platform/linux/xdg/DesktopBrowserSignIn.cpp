#include "platform/linux/xdg/DesktopBrowserSignIn.h"

#include <QProcess>
#include <QStandardPaths>

#include <tuple>
#include <utility>

namespace quill {

namespace {

// gio first: it says within a moment that nothing opens web addresses, where xdg-open first
// tries a list of browsers for seconds. Either may answer only when the browser it started
// returns: a running opener counts as a browser that opened, and only its end says otherwise.
std::pair<QString, QStringList> defaultOpener()
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty())
        return {gio, {QStringLiteral("open")}};
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdgOpen.isEmpty())
        return {xdgOpen, {}};
    return {};
}

} // namespace

DesktopBrowserSignIn::DesktopBrowserSignIn(QObject *parent)
    : BrowserSignIn(parent)
{
    std::tie(m_program, m_arguments) = defaultOpener();
}

DesktopBrowserSignIn::DesktopBrowserSignIn(QString program, QStringList arguments, QObject *parent)
    : BrowserSignIn(parent)
    , m_program(std::move(program))
    , m_arguments(std::move(arguments))
{
}

bool DesktopBrowserSignIn::open(const QUrl &address)
{
    if (m_program.isEmpty())
        return false;
    auto *opener = new QProcess(this);
    opener->setProgram(m_program);
    opener->setArguments(m_arguments + QStringList {address.toString(QUrl::FullyEncoded)});
    // Nothing of what it prints is ours to read, and a full pipe would stall it.
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    connect(opener, &QProcess::finished, this, [this, opener, address](int exitCode, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status != QProcess::NormalExit || exitCode != 0)
            Q_EMIT openFailed(address);
    });
    connect(opener, &QProcess::errorOccurred, this, [this, opener, address](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        opener->deleteLater();
        Q_EMIT openFailed(address);
    });
    opener->start(QIODevice::NotOpen);
    return true;
}

} // namespace quill
