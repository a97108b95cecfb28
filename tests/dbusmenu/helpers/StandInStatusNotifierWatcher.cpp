// A stand-in for a panel on a private session bus: it owns org.kde.StatusNotifierWatcher, says a
// host is registered, and prints "item <service>" when an item registers. Sent "layout <service>"
// on its standard input, it reads that item's menu over com.canonical.dbusmenu as a panel would
// and prints one "entry " line per item (indented by depth: label with mnemonics resolved, then
// "(off)", "[x]" or "[ ]" for a check mark, "(*)" or "( )" for a radio item, "{shortcut}"), then
// "done".
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Flushes after every line: stdout is a pipe to the test's QProcess and is fully buffered, so
// without the flush "ready" and "item" lines would not arrive while the process runs.
void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Exported on the session bus as the watcher; its properties always say that a host is registered,
// and RegisteredStatusNotifierItems lists the names recorded so far.
class Watcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public Q_SLOTS:
    // Qt fills the trailing QDBusMessage parameter with the incoming call; it is not part of the
    // method's D-Bus signature, and message.service() is the caller's unique bus name.
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        // Qt registers with its bus name; some items give only a path.
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        // Each registration appends, duplicates included; nothing in this class removes an entry.
        m_items.append(name);
        Q_EMIT StatusNotifierItemRegistered(name);
        say(QStringLiteral("item ") + name);
    }
    // Accepted and ignored: the host is always reported as present anyway.
    void RegisterStatusNotifierHost(const QString &) { }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

// dbusmenu's mnemonic marks: "_x" is x underlined, "__" a plain underscore.
QString withoutMnemonic(const QString &label)
{
    // Example: "_File" gives "File" and "a__b" gives "a_b"; a trailing "_" is kept, because for
    // "x_" the check i + 1 < 2 fails at i = 1 and the underscore is appended.
    QString result;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == QLatin1Char('_') && i + 1 < label.size())
            ++i;
        result += label[i];
    }
    return result;
}

// Decodes the dbusmenu shortcut, a list of chords that are each a list of key names. Each chord's
// keys are joined with "+" and the chords with a space, so [["Control","Q"]] gives "Ctrl+Q". A
// value that is not a QDBusArgument gives an empty string, printed as " {}".
QString shortcutText(const QVariant &value)
{
    QList<QStringList> chords;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> chords;
    QStringList parts;
    for (const QStringList &chord : chords) {
        QStringList keys = chord;
        keys.replaceInStrings(QStringLiteral("Control"), QStringLiteral("Ctrl"));
        parts << keys.join(QLatin1Char('+'));
    }
    return parts.join(QLatin1Char(' '));
}

// Decodes one (id, properties, children) structure. Each child arrives as a variant that wraps
// another such structure, and all of them are read before anything is printed. The root is not
// printed, and its children stay at depth 0.
void printItem(const QDBusArgument &argument, int depth, bool isRoot)
{
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    QList<QDBusArgument> children;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        children.append(child.variant().value<QDBusArgument>());
    }
    argument.endArray();
    argument.endStructure();

    // When "visible" or "enabled" is absent it counts as true, so only items that say false are
    // hidden or marked "(off)".
    if (!isRoot && properties.value(QStringLiteral("visible"), true).toBool()) {
        QString line = QString(depth * 2, QLatin1Char(' '));
        if (properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator"))
            line += QStringLiteral("---");
        else
            line += withoutMnemonic(properties.value(QStringLiteral("label")).toString());
        if (!properties.value(QStringLiteral("enabled"), true).toBool())
            line += QStringLiteral(" (off)");
        const QString toggle = properties.value(QStringLiteral("toggle-type")).toString();
        // Only a toggle-state of 1 counts as on; 0, -1 or an absent value prints the unchecked
        // mark.
        const bool on = properties.value(QStringLiteral("toggle-state")).toInt() == 1;
        if (toggle == QStringLiteral("checkmark"))
            line += on ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
        else if (toggle == QStringLiteral("radio"))
            line += on ? QStringLiteral(" (*)") : QStringLiteral(" ( )");
        if (properties.contains(QStringLiteral("shortcut")))
            line
                += QStringLiteral(" {") + shortcutText(properties.value(QStringLiteral("shortcut"))) + QLatin1Char('}');
        // Flags a submenu that came with no children, which a panel would show as an empty menu.
        if (properties.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu")
            && children.isEmpty())
            line += QStringLiteral(" (empty submenu)");
        say(QStringLiteral("entry ") + line);
    }
    for (const QDBusArgument &child : children)
        printItem(child, isRoot ? depth : depth + 1, false);
}

// Asked without blocking, as a panel asks: the item's process may call the watcher meanwhile.
void printLayout(const QString &service)
{
    // Chains two asynchronous calls. First, Properties.Get of the item's Menu property gives an
    // object path; then GetLayout(0, -1, []) on that path asks for the whole tree from the root,
    // all levels deep and with all properties.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage get
        = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    // Each pending-call watcher deletes itself later in its own finished handler, so nothing else
    // has to own it.
    auto *menuPath = new QDBusPendingCallWatcher(bus.asyncCall(get));
    QObject::connect(
        menuPath, &QDBusPendingCallWatcher::finished, menuPath, [service, bus](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            const QDBusMessage answer = call->reply();
            // An error reply carries no arguments, so the path is empty and an "error no menu
            // path" line is printed with the D-Bus error text.
            const QString path = answer.arguments().isEmpty()
                ? QString()
                : answer.arguments().first().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
            if (path.isEmpty()) {
                say(QStringLiteral("error no menu path: ") + answer.errorMessage());
                return;
            }
            QDBusMessage layout = QDBusMessage::createMethodCall(
                service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
            layout << 0 << -1 << QStringList();
            auto *items = new QDBusPendingCallWatcher(bus.asyncCall(layout));
            QObject::connect(items, &QDBusPendingCallWatcher::finished, items, [](QDBusPendingCallWatcher *reply) {
                reply->deleteLater();
                const QDBusMessage message = reply->reply();
                // GetLayout replies with a revision and then the layout, so at least two arguments
                // are needed and the tree is argument 1.
                if (message.type() != QDBusMessage::ReplyMessage || message.arguments().size() < 2) {
                    say(QStringLiteral("error ") + message.errorMessage());
                    return;
                }
                printItem(message.arguments().at(1).value<QDBusArgument>(), 0, true);
                // "done" follows the whole tree, because printItem prints it synchronously and
                // depth-first.
                say(QStringLiteral("done"));
            });
        });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the well-known name is taken, so anything that reacts to the
    // name appearing finds the watcher already in place.
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                | QDBusConnection::ExportAllProperties)
        || !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        say(QStringLiteral("error cannot own the watcher's name"));
        return 1;
    }
    // Watches file descriptor 0. Each activation reads one line; end of input, for example after
    // the test closes its write channel, quits the event loop so the process ends.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            app.quit();
            return;
        }
        const QString text = QString::fromStdString(line);
        // Any other command is ignored without a reply.
        if (text.startsWith(QStringLiteral("layout ")))
            printLayout(text.mid(7).trimmed());
    });
    // Printed only after the watcher's name is owned; the test's main waits for exactly this line
    // before it runs the tests.
    say(QStringLiteral("ready"));
    return app.exec();
}

#include "StandInStatusNotifierWatcher.moc"
