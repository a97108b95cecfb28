/*
 * Fixture methods for the KDE cases. SetUp() skips a case when the executable's kwin has no
 * XWayland display; otherwise it starts fresh portals for that case. The kglobalaccel helpers make
 * blocking 10 s calls on the session bus. components() and the restart helpers let a failure name
 * a desktop component that ended, and allow one retry after the portal backend has ended.
 */
#include "KdeDesktop.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace quill::test {

namespace {
const QString kglobalaccel = QStringLiteral("org.kde.kglobalaccel");
const QString componentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
} // namespace

void KdeDesktopTest::SetUp()
{
    // The display is set only when kwin started fully, so any failure of kwin skips the case
    // instead of failing it.
    if (kwin().x11Display().isEmpty())
        GTEST_SKIP() << "no headless kwin: " << qPrintable(kwin().failureReason());
    m_portals = std::make_unique<KdePortals>();
    ASSERT_TRUE(m_portals->start()) << qPrintable(m_portals->failureReason()) << components();
}

void KdeDesktopTest::TearDown() { m_portals.reset(); }

std::string KdeDesktopTest::components()
{
    // Prefers the portals' report while they exist, and falls back to kwin's.
    const QString report = m_portals ? m_portals->crashReport() : kwin().crashReport();
    if (report.isEmpty())
        return {};
    return "\nA desktop component ended (its fault, not ours):\n" + report.toStdString();
}

bool KdeDesktopTest::restartCrashedBackendOnce()
{
    // m_restarted is set before the attempt, so a failed restart is never tried again.
    if (m_restarted || !m_portals || !kwin().isRunning() || !m_portals->backendEnded())
        return false;
    m_restarted = true;
    std::fprintf(stderr, "restarting the portal backend after its crash:\n%s\n", components().c_str());
    return m_portals->restartBackend();
}

bool KdeDesktopTest::withOneRestart(const std::function<bool()> &step)
{
    if (step())
        return true;
    // The step runs at most twice: for example, if it fails while the backend still runs, the
    // result is false with no retry.
    return restartCrashedBackendOnce() && step();
}

QStringList KdeDesktopTest::actionsOf(const QString &component)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(kglobalaccel, component, componentInterface, QStringLiteral("shortcutNames"));
    // An error reply or a timeout yields an empty list, so componentHolding() simply skips that
    // component.
    const QDBusReply<QStringList> names = bus().call(call, QDBus::Block, 10000);
    return names.isValid() ? names.value() : QStringList();
}

QString KdeDesktopTest::componentHolding(const QString &action)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(kglobalaccel, QStringLiteral("/kglobalaccel"),
                                         QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("allComponents"));
    const QDBusMessage reply = bus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    QList<QDBusObjectPath> paths;
    // allComponents returns an array of object paths, wrapped in a QDBusArgument.
    reply.arguments().constFirst().value<QDBusArgument>() >> paths;
    // The first component that lists the action wins, at one blocking call per component.
    for (const QDBusObjectPath &path : std::as_const(paths)) {
        if (actionsOf(path.path()).contains(action))
            return path.path();
    }
    return {};
}

bool KdeDesktopTest::invokeShortcut(const QString &component, const QString &action)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(kglobalaccel, component, componentInterface, QStringLiteral("invokeShortcut"));
    call << action;
    // Any error reply or timeout counts as refused.
    return bus().call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

int KdeDesktopTest::backendCalls(const QString &method)
{
    // Counts occurrences of "<method> called with parameters" in the backend's log; returns 0 when
    // there are no portals.
    return m_portals ? int(m_portals->backendLog().count(method + QStringLiteral(" called with parameters"))) : 0;
}

} // namespace quill::test
