// A Qt client on X with one line edit: what synthetic keys and pastes reach, reported line by line
// on standard output, and a clipboard owner the tests steer through standard input.
// Usage: x11_line_edit_receiver [application name]. Its WM_CLASS class is the application name.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>", "copied",
//      "clipboard <mime>=<base64> ...", "cleared".
// In:  "copy <mime>=<base64> ...": own the clipboard with that data; "dump": report the
//      clipboard; "clear": empty the line edit; "activate": ask for the focus.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {
void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void handle(const QByteArray &line, QLineEdit &edit)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    const QByteArray command = words.value(0);
    if (command == "copy") {
        auto *data = new QMimeData;
        for (qsizetype i = 1; i < words.size(); ++i) {
            const qsizetype equals = words[i].indexOf('=');
            if (equals > 0)
                data->setData(QString::fromLatin1(words[i].left(equals)),
                              QByteArray::fromBase64(words[i].mid(equals + 1)));
        }
        QGuiApplication::clipboard()->setMimeData(data);
        say("copied");
    } else if (command == "dump") {
        QByteArray reply = "clipboard";
        if (const QMimeData *data = QGuiApplication::clipboard()->mimeData()) {
            for (const QString &format : data->formats())
                reply += ' ' + format.toLatin1() + '=' + data->data(format).toBase64();
        }
        say(reply);
    } else if (command == "clear") {
        edit.clear();
        say("cleared");
    } else if (command == "activate") {
        edit.window()->activateWindow();
        edit.setFocus();
    }
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("QuillReceiver"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Quill Receiver"));
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new QLineEdit(&window);
    edit->setMinimumWidth(300);
    layout->addWidget(edit);
    QObject::connect(edit, &QLineEdit::textChanged,
                     [](const QString &text) { say("text " + text.toUtf8().toBase64()); });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        say(state == Qt::ApplicationActive ? "focus-in" : "focus-out");
    });

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(chunk, count);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            handle(pending.left(end), *edit);
            pending.remove(0, end + 1);
        }
    });

    window.show();
    edit->setFocus();
    say("window " + QByteArray::number(window.winId()));
    return app.exec();
}
