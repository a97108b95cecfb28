/*
 * Reads what the test display shows by running xwininfo, xprop and xdotool through runX11Tool and
 * searching their text output. trayIconWindow first finds trayer's panel in the root tree, then
 * the icon window among the panel's children, and trayIconEmbedded reads that window's
 * _XEMBED_INFO. ApplicationProcess starts the application with every per-user directory inside a
 * temporary home, and output() gathers what it prints across calls.
 */
#include "TrayQueries.h"

#include "X11TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace quill::test {

QByteArray runX11Tool(const QString &program, const QStringList &arguments)
{
    QByteArray output;
    x11Display().run(program, arguments, &output);
    return output;
}

QByteArray trayIconWindow()
{
    const QByteArray tree = runX11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    // The panel is recognised by the WM_CLASS pair xwininfo prints after the name; the captured
    // group is its hex id.
    static const QRegularExpression panel(QStringLiteral(R"((0x[0-9a-f]+) "panel": \("panel" "trayer"\))"));
    const QRegularExpressionMatch panelMatch = panel.match(QString::fromUtf8(tree));
    if (!panelMatch.hasMatch())
        return {};
    // The icon sits in a socket window of the panel.
    const QByteArray children = runX11Tool(QStringLiteral("xwininfo"),
                                           {QStringLiteral("-tree"), QStringLiteral("-id"), panelMatch.captured(1)});
    // Only a child of class "quillbend" "Parlex" that is exactly 22x22 matches, so an icon of any
    // other size gives an empty result.
    static const QRegularExpression icon(
        QStringLiteral(R"((0x[0-9a-f]+) "[^"]*": \("quillbend" "Parlex"\)\s+22x22)"));
    const QRegularExpressionMatch iconMatch = icon.match(QString::fromUtf8(children));
    return iconMatch.hasMatch() ? iconMatch.captured(1).toUtf8() : QByteArray();
}

bool trayIconEmbedded()
{
    const QByteArray icon = trayIconWindow();
    if (icon.isEmpty())
        return false;
    const QByteArray info = runX11Tool(QStringLiteral("xprop"),
                                       {QStringLiteral("-id"), QString::fromUtf8(icon), QStringLiteral("_XEMBED_INFO")});
    // xprop prints the version and then the flags; version 0 with flags 1 (mapped) is the one
    // accepted value, so any other version or flags reads as not embedded.
    return info.contains("= 0x0, 0x1");
}

bool hasTopLevelTitled(const QString &title)
{
    // The quoted title must equal a window name somewhere in the full tree, so a child window with
    // that name also counts.
    return runX11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
        .contains(QByteArray("\"") + title.toUtf8() + QByteArray("\""));
}

QByteArray activeWindowName()
{
    // trimmed() drops xdotool's trailing newline so callers can compare with a bare title.
    return runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
        .trimmed();
}

ApplicationProcess::ApplicationProcess(const QTemporaryDir &home)
{
    QProcessEnvironment environment = x11Display().environment();
    const QString root = home.path();
    environment.insert(QStringLiteral("HOME"), root);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    // The session bus and sound server point at paths inside the home that this code never
    // creates.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root
                                                                         + QStringLiteral("/no-bus"));
    environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + root + QStringLiteral("/none"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QDir().mkpath(root + QStringLiteral("/runtime"));
    // Qt expects the runtime directory to be owner-only (0700).
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_process.setProcessEnvironment(environment);
    // Merged channels let output() include standard error as well.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ApplicationProcess::~ApplicationProcess()
{
    // The process is killed and awaited for up to 5 s so it cannot outlive the test that made it.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void ApplicationProcess::setEnvironment(const QString &name, const QString &value)
{
    // Only a later start() sees the change.
    QProcessEnvironment environment = m_process.processEnvironment();
    environment.insert(name, value);
    m_process.setProcessEnvironment(environment);
}

void ApplicationProcess::start(const QStringList &arguments)
{
    m_process.start(QStringLiteral(QUILL_APPLICATION), arguments);
}

QByteArray ApplicationProcess::output()
{
    // readAll() hands out each byte once, so appending to m_log keeps earlier output for later
    // calls.
    m_log += m_process.readAll();
    return m_log;
}

} // namespace quill::test
