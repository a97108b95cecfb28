// What the X11 tests share: the display their main() started, and the X clients they drive.
#pragma once

#include "support/XvfbDisplay.h"

#include <QByteArray>
#include <QMap>
#include <QPalette>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace quill {
class StreamingTextOutput;
}

namespace quill::test {

// The Xvfb of this test process, started before the Qt application.
XvfbDisplay &x11Display();

// x11Display()'s environment for a desktop program that is to start from its own defaults, with
// nothing of the user's: its home, settings, data, caches, state and a private runtime folder (as
// the desktop's sockets want it) all below `home`. Empty when the runtime folder can't be made.
QProcessEnvironment privateHomeEnvironment(const QString &home);

// Hands the stream its pieces as a service sends them: each once the one before has gone in, or
// the stream has given up typing. False when a piece did neither within the deadline.
bool appendPieceByPiece(StreamingTextOutput &stream, const QStringList &pieces,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A client started on x11Display() that reports in lines on its standard output.
class X11Client
{
public:
    X11Client() = default;
    virtual ~X11Client();
    X11Client(const X11Client &) = delete;
    X11Client &operator=(const X11Client &) = delete;

    bool start(const QString &program, const QStringList &arguments);
    void stop();
    QProcess *process() const { return m_process; }
    qint64 processId() const;
    // The rest of the first unread line that starts with "<word> " (or is "<word>"), spinning the
    // event loop until it comes; lines before it are consumed.
    std::optional<QByteArray> waitForLine(const QByteArray &word,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void send(const QByteArray &line);
    // Reads what the client said so far, keeping only its effects (focus, text).
    void drain();
    quint64 window() const { return m_window; }
    // Whether the client last reported "focus-in" (not "focus-out").
    bool hasFocus();
    bool waitForFocus(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Gives the client's window the input focus and waits for its focus-in; asks again while none
    // comes, since a window manager still settling a new window can take a first request back.
    bool takeFocus(std::chrono::milliseconds deadline = std::chrono::seconds(40));

protected:
    void readLines();
    virtual void onLine(const QByteArray &line);

    QProcess *m_process = nullptr;
    QList<QByteArray> m_lines;
    QByteArray m_partial;
    quint64 m_window = 0;
    bool m_focused = false;
};

// helpers/LineEditReceiver.cpp: a Qt line edit that reports its text; also a clipboard owner.
class LineEditReceiver : public X11Client
{
public:
    bool start(const QString &applicationName = QStringLiteral("QuillReceiver"));
    // Waits until the line edit reports exactly this text; false on time-out. The last reported
    // text is in text().
    bool waitForText(const QString &expected, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    QString text();
    bool clear();
    bool copy(const QMap<QString, QByteArray> &data);
    QMap<QString, QByteArray> clipboard();

protected:
    void onLine(const QByteArray &line) override;

private:
    QString m_text;
};

// helpers/DelayedPasteReader.cpp: an application that fetches the clipboard's text only a while
// after each paste chord ("0", "300"... milliseconds) or "never". text() is all it received.
class DelayedPasteReader : public LineEditReceiver
{
public:
    bool startWithDelay(const QString &delay);
};

// helpers/TargetsOnlyOwner.cpp: a clipboard owner that lists text, HTML and RTF but sends only the
// text. requests() are the (target, property) pairs asked of it so far.
class TargetsOnlyOwner : public X11Client
{
public:
    bool start(const QString &text);
    QList<std::pair<QByteArray, QByteArray>> requests();

protected:
    void onLine(const QByteArray &line) override;

private:
    QList<std::pair<QByteArray, QByteArray>> m_requests;
};

// helpers/PlainXlibWindow.cpp: a window with only WM_CLASS and WM_NAME.
class PlainXlibWindow : public X11Client
{
public:
    bool start(const QString &instance, const QString &windowClass, const QString &title);
};

// A terminal (xterm or urxvt) whose shell writes what it is typed, byte for byte, to a file.
class TerminalReceiver
{
public:
    ~TerminalReceiver();
    // The program by name and options of its own; false when it is missing or shows no window.
    bool start(const QString &program, const QStringList &options = {});
    quint64 window();
    QByteArray typed();
    // Waits until exactly these bytes have come; false on time-out. typed() then tells what did.
    bool waitForTyped(const QByteArray &expected, std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    QString path(const char *name) const;

    QTemporaryDir m_folder;
    QProcess m_process;
};

// The dark appearance the screenshots are also taken in, as a dark desktop theme gives Qt.
QPalette darkPalette();
// The light one: base with a light grey window and near-black text.
QPalette lightPalette(QPalette base);

} // namespace quill::test
