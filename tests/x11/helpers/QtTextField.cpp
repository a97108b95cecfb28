// A Qt text field for the accessibility tests, set up from its arguments (offsets in UTF-16
// units): --text <base64 utf-8> --caret <n> [--select <start> <end>] [--password].
// A second, empty field below it takes the focus on "next" from standard input.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>".
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {
// Each line goes out as raw bytes followed by a newline, then stdout is flushed, so a test reading
// the pipe sees every report as soon as it is made, not when a buffer fills.
void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString text;
    int caret = -1;
    int selectStart = -1;
    int selectEnd = -1;
    bool password = false;
    // args.value(++i) yields an empty string past the end of the list, so a trailing flag with no
    // value gives empty text or the number 0 instead of an out-of-range read.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--text"))
            text = QString::fromUtf8(QByteArray::fromBase64(args.value(++i).toLatin1()));
        else if (args[i] == QLatin1String("--caret"))
            caret = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--select")) {
            selectStart = args.value(++i).toInt();
            selectEnd = args.value(++i).toInt();
        } else if (args[i] == QLatin1String("--password"))
            password = true;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Qt Text Field"));
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new QLineEdit(&window);
    auto *second = new QLineEdit(&window);
    edit->setMinimumWidth(300);
    layout->addWidget(edit);
    layout->addWidget(second);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    edit->setText(text);
    // A selection wins over a caret when both are given; --select 2 5 selects three UTF-16 units
    // starting at offset 2.
    if (selectStart >= 0)
        edit->setSelection(selectStart, selectEnd - selectStart);
    else if (caret >= 0)
        edit->setCursorPosition(caret);
    // Connected only after setText, so the starting text is never reported; only later edits print
    // a "text" line.
    QObject::connect(edit, &QLineEdit::textChanged, [](const QString &now) { say("text " + now.toUtf8().toBase64()); });
    // Focus lines follow the whole application's activation, so moving the focus to the second
    // field prints nothing.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        say(state == Qt::ApplicationActive ? "focus-in" : "focus-out");
    });

    // One read may carry part of a line or several lines, so bytes wait here until a newline
    // completes a command.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // At end of input or on a read error, the notifier is disabled so it stops firing on the
        // closed descriptor, and the process quits.
        if (count <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(chunk, count);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            // Only "next" is recognised, with surrounding whitespace trimmed; any other line is
            // consumed and ignored.
            if (pending.left(end).trimmed() == "next")
                second->setFocus();
            pending.remove(0, end + 1);
        }
    });

    window.show();
    edit->setFocus();
    say("window " + QByteArray::number(window.winId()));
    return app.exec();
}
