// quillbend-context-helper: reads the accessibility bus (and recognises text) for the
// application, which starts it. libatspi wants one thread that alone iterates GLib's default
// context; in the application that is Qt's GUI thread, so the reading lives here. Requests and
// replies are JSON lines carrying the request's id; the helper ends when its stdin closes.
#include "AtSpiReader.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atspi/atspi.h>
#include <glib.h>

#include <cerrno>
#include <unistd.h>

namespace {

using quill::helper::AtSpiReader;

struct Helper
{
    AtSpiReader reader;
    bool accessibilityBus = false;
    QByteArray pending;
};

void writeAll(const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += n;
    }
}

QJsonObject serve(Helper &helper, const QJsonObject &request)
{
    const QString op = request.value(QLatin1String("op")).toString();
    if (!helper.accessibilityBus)
        return {};
    if (op == QLatin1String("field"))
        return helper.reader.focusedField(request);
    if (op == QLatin1String("count"))
        return helper.reader.characterCount(request);
    if (op == QLatin1String("replace"))
        return helper.reader.replaceSelection(request);
    return {};
}

gboolean onInput(GIOChannel *, GIOCondition, gpointer data)
{
    auto &helper = *static_cast<Helper *>(data);
    char buffer[65536];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return TRUE;
    if (n <= 0) {
        // The application is gone or done with us.
        atspi_event_quit();
        return FALSE;
    }
    helper.pending.append(buffer, n);
    qsizetype end = 0;
    while ((end = helper.pending.indexOf('\n')) >= 0) {
        const QByteArray line = helper.pending.left(end);
        helper.pending.remove(0, end + 1);
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (!request.contains(QLatin1String("id")))
            continue;
        QJsonObject reply = serve(helper, request);
        reply.insert(QLatin1String("id"), request.value(QLatin1String("id")));
        writeAll(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    }
    return TRUE;
}

} // namespace

int main()
{
    Helper helper;
    helper.accessibilityBus = helper.reader.start();
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &helper);
    writeAll(
        QJsonDocument(QJsonObject {{QLatin1String("ready"), helper.accessibilityBus}}).toJson(QJsonDocument::Compact)
        + '\n');
    atspi_event_main();
    g_io_channel_unref(input);
    return 0;
}
