// quillbend-context-helper: reads the accessibility bus (and recognises text) for the
// application, which starts it. libatspi wants one thread that alone iterates GLib's default
// context; in the application that is Qt's GUI thread, so the reading lives here. Requests and
// replies are JSON lines carrying the request's id; the helper ends when its stdin closes.
// A "recognize" request is followed by its image, "bytes" bytes of 8-bit grey rows; it is served
// on a thread of its own, so the accessibility requests don't wait for it.
#include "AtSpiReader.h"
#include "TextRecognition.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atspi/atspi.h>
#include <glib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

using quill::helper::AtSpiReader;
using quill::helper::TextRecognition;

struct RecognitionJob
{
    QJsonValue id;
    QImage image;
    int engines = TextRecognition::maxEngines;
};

struct Helper
{
    AtSpiReader reader;
    bool accessibilityBus = false;
    QByteArray pending;
    // The request whose image is still arriving.
    std::optional<QJsonObject> awaitingImage;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<RecognitionJob> jobs;
    bool stopping = false;
};

std::mutex outputMutex;

void writeAll(const QByteArray &bytes)
{
    const std::lock_guard lock(outputMutex);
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

void reply(QJsonObject body, const QJsonValue &id)
{
    body.insert(QLatin1String("id"), id);
    writeAll(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
}

void recognizeJobs(Helper &helper)
{
    TextRecognition recognition;
    for (;;) {
        RecognitionJob job;
        {
            std::unique_lock lock(helper.mutex);
            helper.wake.wait(lock, [&] { return helper.stopping || !helper.jobs.empty(); });
            if (helper.stopping)
                return;
            job = std::move(helper.jobs.front());
            helper.jobs.pop_front();
        }
        QJsonObject body;
        if (const std::optional<QJsonArray> pieces = recognition.recognize(job.image, job.engines))
            body.insert(QLatin1String("pieces"), *pieces);
        reply(body, job.id);
    }
}

// Takes the image that follows a "recognize" request once all of it is there.
bool takeImage(Helper &helper)
{
    const QJsonObject &request = *helper.awaitingImage;
    const int width = request.value(QLatin1String("width")).toInt();
    const int height = request.value(QLatin1String("height")).toInt();
    const qsizetype bytes = request.value(QLatin1String("bytes")).toInteger();
    if (helper.pending.size() < bytes)
        return false;
    RecognitionJob job;
    job.id = request.value(QLatin1String("id"));
    if (request.contains(QLatin1String("engines")))
        job.engines = request.value(QLatin1String("engines")).toInt();
    if (width > 0 && height > 0 && bytes == qsizetype(width) * height) {
        job.image = QImage(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y)
            std::memcpy(job.image.scanLine(y), helper.pending.constData() + qsizetype(y) * width, size_t(width));
    }
    helper.pending.remove(0, bytes);
    helper.awaitingImage.reset();
    {
        const std::lock_guard lock(helper.mutex);
        helper.jobs.push_back(std::move(job));
    }
    helper.wake.notify_one();
    return true;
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
    if (op == QLatin1String("delete"))
        return helper.reader.deleteText(request);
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
    for (;;) {
        if (helper.awaitingImage) {
            if (!takeImage(helper))
                break;
            continue;
        }
        const qsizetype end = helper.pending.indexOf('\n');
        if (end < 0)
            break;
        const QByteArray line = helper.pending.left(end);
        helper.pending.remove(0, end + 1);
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (!request.contains(QLatin1String("id")))
            continue;
        if (request.value(QLatin1String("op")).toString() == QLatin1String("recognize")) {
            helper.awaitingImage = request;
            continue;
        }
        reply(serve(helper, request), request.value(QLatin1String("id")));
    }
    return TRUE;
}

} // namespace

int main()
{
    Helper helper;
    std::thread recognizer(recognizeJobs, std::ref(helper));
    // Pushed as it happens: on Wayland the bus is the one place that says which application is in
    // front, and the shortcut's press must not wait for a request.
    helper.reader.setFocusListener([](qint64 pid, const QString &application) {
        const QJsonObject event {{QLatin1String("event"), QLatin1String("focus")},
                                 {QLatin1String("pid"), pid},
                                 {QLatin1String("application"), application}};
        writeAll(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
    });
    helper.accessibilityBus = helper.reader.start();
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &helper);
    writeAll(
        QJsonDocument(QJsonObject {{QLatin1String("ready"), helper.accessibilityBus}}).toJson(QJsonDocument::Compact)
        + '\n');
    atspi_event_main();
    g_io_channel_unref(input);
    {
        const std::lock_guard lock(helper.mutex);
        helper.stopping = true;
    }
    helper.wake.notify_one();
    recognizer.join();
    return 0;
}
