// The tray menu as a panel sees it under StatusNotifierItem: Qt exports the QMenu over
// com.canonical.dbusmenu, and the stand-in panel reads the layout back. It must match the menu's
// model: titles (a service's "&" included), separators, check marks, disabled items, submenus and
// the shortcut hints.
#include "DBusMenuTestSupport.h"

#include "app/shell/ShellRig.h"
#include "app/shell/StatusMenuModel.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

// Lets googletest show a QString in a failed expectation as quoted UTF-8 text; it is found by
// argument-dependent lookup because QString lives in the global namespace.
static void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace quill {
namespace {

using test::FakeResponse;
using test::runTask;
using test::settle;
using test::ShellRig;
using test::waitUntil;

// As the stand-in prints the exported items.
QStringList panelLines(const QList<StatusMenuItem> &items, int depth = 0)
{
    QStringList lines;
    for (const StatusMenuItem &item : items) {
        QString line = QString(depth * 2, QLatin1Char(' '));
        line += item.isSeparator() ? QStringLiteral("---") : item.title;
        if (!item.enabled)
            line += QStringLiteral(" (off)");
        // An exclusive checkable item is a radio item, "(*)" or "( )"; a checkable one that is not
        // exclusive is a check mark, "[x]" or "[ ]". For example, the chosen rewrite mode at depth
        // 1 becomes "  Clarify (*)".
        if (item.checkable && item.exclusive)
            line += item.checked ? QStringLiteral(" (*)") : QStringLiteral(" ( )");
        else if (item.checkable)
            line += item.checked ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
        if (!item.shortcut.isEmpty())
            line += QStringLiteral(" {") + item.shortcut + QLatin1Char('}');
        lines << line << panelLines(item.submenu, depth + 1);
    }
    return lines;
}

class Panel
{
public:
    explicit Panel(QProcess &process)
        : m_process(process)
    {
    }

    // The service of the item that registered; empty when none did in time.
    QString waitForItem()
    {
        QString service;
        // Polls for up to 20 seconds; every line read here is consumed, and if several "item "
        // lines came, the last one wins.
        waitUntil(
            [&] {
                for (const QString &line : takeLines())
                    if (line.startsWith(QStringLiteral("item ")))
                        service = line.mid(5);
                return !service.isEmpty();
            },
            std::chrono::seconds(20));
        return service;
    }

    QStringList layout(const QString &service)
    {
        m_process.write("layout " + service.toUtf8() + "\n");
        QStringList entries;
        bool done = false;
        waitUntil(
            [&] {
                for (const QString &line : takeLines()) {
                    // An error line ends the wait and adds a non-fatal failure, so the entries
                    // read so far are still compared below.
                    if (line == QStringLiteral("done") || line.startsWith(QStringLiteral("error")))
                        done = true;
                    if (line.startsWith(QStringLiteral("error")))
                        ADD_FAILURE() << line.toStdString();
                    if (line.startsWith(QStringLiteral("entry ")))
                        entries << line.mid(6);
                }
                return done;
            },
            std::chrono::seconds(20));
        // When 20 seconds pass without "done" or an error, done stays false and the entries may be
        // partial.
        EXPECT_TRUE(done) << "the stand-in read no layout";
        return entries;
    }

private:
    QStringList takeLines()
    {
        // Appends whatever output is ready and splits off only complete lines. For example, a
        // buffer holding "entry a\nent" gives ["entry a"] and keeps "ent" for the next call.
        m_buffer += m_process.readAllStandardOutput();
        QStringList lines;
        qsizetype end = 0;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            lines << QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
        }
        return lines;
    }

    QProcess &m_process;
    QByteArray m_buffer;
};

TEST(ExportedMenuTest, ThePanelReadsTheMenuAsItsModelHasItAndFollowsRebuilds)
{
    ShellRig rig(true, true);
    runTask(rig.models.downloadModel(WhisperKitModel::tinyEn));
    runTask(rig.models.downloadModel(WhisperKitModel::smallEn));
    const QDateTime someTime = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    PersonaResponse writer;
    writer.personaId = QStringLiteral("p1");
    writer.name = QStringLiteral("Writer");
    writer.lastUsedAt = writer.lastModifiedAt = someTime;
    PersonaResponse lab = writer;
    lab.personaId = QStringLiteral("p2");
    // An ampersand in a persona name is carried through to the label the panel reads, which checks
    // how the title survives the export.
    lab.name = QStringLiteral("R&D");
    // The fake web answers the persona list with both personas; knowledge cards are answered only
    // for p1.
    rig.web.setHandler("GET", test::FakeRoutes::personas, [=](const test::RecordedRequest &) {
        return FakeResponse::json(200, PersonaResponse::listToJson({writer, lab}));
    });
    KnowledgeCardResponse glossary;
    glossary.knowledgeCardId = QStringLiteral("c1");
    glossary.name = QStringLiteral("Glossary");
    glossary.createdAt = glossary.updatedAt = someTime;
    glossary.isEnabled = true;
    rig.web.setHandler("GET", test::FakeRoutes::knowledge("p1"), [=](const test::RecordedRequest &) {
        return FakeResponse::json(200, KnowledgeCardResponse::listToJson({glossary}));
    });

    auto controller = rig.makeController();
    runTask(controller->loadPersonasAndCards());
    ASSERT_EQ(controller->cachedPersonas().size(), 2);
    ASSERT_EQ(controller->cachedKnowledgeCards().size(), 1);
    // Runs queued events so that the menu built from the loaded personas and cards is in place
    // before the panel waits for the tray item.
    settle();
    Panel panel(test::standInWatcher());
    const QString service = panel.waitForItem();
    ASSERT_FALSE(service.isEmpty()) << "Qt registered no StatusNotifierItem";
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    // The first layout must equal the lines derived from the controller's current model.
    EXPECT_EQ(panel.layout(service), panelLines(controller->menuModel()));

    // A choice rebuilds the menu; the panel reads the new one.
    controller->perform(StatusMenuAction::selectRewriteMode, QStringLiteral("clarify"));
    // Both choices rebuild the menu; after settle() the layout is read again from the same
    // service, since the item registered only once.
    controller->perform(StatusMenuAction::selectAppleSpeech);
    settle();
    const QStringList after = panel.layout(service);
    EXPECT_EQ(after, panelLines(controller->menuModel()));
    // Checks the two choices by name as well, so the test still fails if the model itself did not
    // take them.
    EXPECT_TRUE(after.contains(QStringLiteral("  Clarify (*)")));
    EXPECT_TRUE(after.contains(QStringLiteral("  System Speech Recognition (*)")));
}

} // namespace
} // namespace quill
