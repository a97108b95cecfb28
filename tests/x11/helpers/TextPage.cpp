// A window of text for the screen-text tests: --text <base64 utf-8> --points <n> [--dark]
// [--place <x> <y> <width> <height>] [--title <title>]. Out: "window <id>", "focus-in",
// "focus-out".
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {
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
    // Without arguments the page uses 11-point text in a 640 by 400 window placed at 40,40, with
    // dark text on white.
    int points = 11;
    bool dark = false;
    QRect geometry(40, 40, 640, 400);
    QString title = QStringLiteral("Text Page");
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--text"))
            text = QString::fromUtf8(QByteArray::fromBase64(args.value(++i).toLatin1()));
        else if (args[i] == QLatin1String("--points"))
            points = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--dark"))
            dark = true;
        else if (args[i] == QLatin1String("--title"))
            title = args.value(++i);
        else if (args[i] == QLatin1String("--place")) {
            // --place always consumes four values; any value that is missing reads as 0.
            const int x = args.value(++i).toInt();
            const int y = args.value(++i).toInt();
            const int width = args.value(++i).toInt();
            const int height = args.value(++i).toInt();
            geometry = QRect(x, y, width, height);
        }
    }

    QWidget window;
    window.setWindowTitle(title);
    QPalette palette = window.palette();
    // The dark scheme sets both the background and the text colour, so the text stays readable on
    // either background.
    palette.setColor(QPalette::Window, dark ? QColor(0x1e, 0x1e, 0x1e) : Qt::white);
    palette.setColor(QPalette::WindowText, dark ? QColor(0xe8, 0xe8, 0xe8) : Qt::black);
    window.setPalette(palette);
    // Without automatic background filling, the window would not paint its palette's Window colour
    // behind the label.
    window.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(text, &window);
    QFont font(QStringLiteral("DejaVu Sans"));
    // The text size comes from --points and applies to the label's font, which is set to a fixed
    // family.
    font.setPointSize(points);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label);
    // The geometry's size only sets a minimum, so the window can still grow; its position is set
    // with move before the window is shown.
    window.setMinimumSize(geometry.size());
    window.move(geometry.topLeft());
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        say(state == Qt::ApplicationActive ? "focus-in" : "focus-out");
    });
    window.show();
    // The id is printed only after show, once the window is on screen.
    say("window " + QByteArray::number(window.winId()));
    return app.exec();
}
