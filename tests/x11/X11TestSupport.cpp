/*
 * Implements the helpers the X11 tests share. An X11Client starts a helper program on the test's
 * Xvfb and collects its standard output into whole lines, both from readyRead signals and from
 * polling inside its waits. Every line passes through onLine, which keeps the focus state;
 * subclasses extend it to keep their own reports, such as text, clipboard contents or selection
 * requests. The waits are built on waitUntil with a deadline. TerminalReceiver instead drives a
 * real terminal whose shell writes its window id and the bytes it is typed into files in a
 * temporary folder.
 */
#include "X11TestSupport.h"

#include "SyntheticKeyboard.h"
#include "desktop/StreamingTextOutput.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>

namespace quill::test {

// Only the runtime folder is created here, with owner-only permissions (0700). The other XDG
// folders are just named below home and are left for the program to make.
QProcessEnvironment privateHomeEnvironment(const QString &home)
{
    QProcessEnvironment env = x11Display().environment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    const QString runtime = home + QStringLiteral("/runtime");
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

// handed accumulates every piece given so far, so the wait after each append expects the whole
// text. For example, pieces "ab" and "c" wait first for "ab" and then for "abc". When the stream
// stops inserting text, the wait ends and the loop moves on, returning true; only a time-out
// returns false.
bool appendPieceByPiece(StreamingTextOutput &stream, const QStringList &pieces, std::chrono::milliseconds deadline)
{
    QString handed;
    for (const QString &piece : pieces) {
        handed += piece;
        stream.append(piece);
        if (!waitUntil([&] { return stream.totalInsertedText() == handed || !stream.allTextInserted(); }, deadline))
            return false;
    }
    return true;
}

X11Client::~X11Client() { stop(); }

bool X11Client::start(const QString &program, const QStringList &arguments)
{
    // The readyRead connection uses m_process as its context, so it goes away together with the
    // process object.
    m_process = x11Display().startClient(program, arguments);
    if (!m_process)
        return false;
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { readLines(); });
    // The helper's first awaited report is "window <id>" with a decimal id. An id that is missing
    // or can't be parsed gives 0, and start fails.
    const auto window = waitForLine("window");
    if (!window)
        return false;
    m_window = window->toULongLong();
    return m_window != 0;
}

// Clearing the pointer turns process(), processId(), send() and readLines() into no-ops. Calling
// stop a second time, as the destructor does, does nothing.
void X11Client::stop()
{
    if (m_process)
        x11Display().stopClient(m_process);
    m_process = nullptr;
}

qint64 X11Client::processId() const { return m_process ? m_process->processId() : 0; }

// Moves each complete line, without its newline, into m_lines and keeps any trailing fragment for
// the next read. For example, "focus-in\nwin" gives the line "focus-in" and leaves "win" pending.
void X11Client::readLines()
{
    if (!m_process)
        return;
    m_partial += m_process->readAllStandardOutput();
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n')) {
        m_lines.append(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
}

// Lines are taken in order and each goes through onLine before it is matched, so focus and text
// reports in skipped lines still take effect. With word "window", the line "window" gives an empty
// array, "window 42" gives "42", and "windows 42" doesn't match. Lines after the match stay queued
// for later calls. A time-out gives nullopt.
std::optional<QByteArray> X11Client::waitForLine(const QByteArray &word, std::chrono::milliseconds deadline)
{
    std::optional<QByteArray> found;
    waitUntil(
        [&] {
            readLines();
            while (!m_lines.isEmpty()) {
                const QByteArray line = m_lines.takeFirst();
                onLine(line);
                if (line == word) {
                    found = QByteArray();
                    return true;
                }
                if (line.startsWith(word + ' ')) {
                    found = line.mid(word.size() + 1);
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

void X11Client::drain()
{
    readLines();
    while (!m_lines.isEmpty())
        onLine(m_lines.takeFirst());
}

// Any other line leaves the focus state as it was.
void X11Client::onLine(const QByteArray &line)
{
    if (line == "focus-in")
        m_focused = true;
    else if (line == "focus-out")
        m_focused = false;
}

bool X11Client::hasFocus()
{
    drain();
    return m_focused;
}

bool X11Client::waitForFocus(std::chrono::milliseconds deadline)
{
    return waitUntil([&] { return hasFocus(); }, deadline);
}

// The do-while makes at least one focus request even with a zero deadline. Each attempt may wait
// its full 5 seconds, so the total can run up to 5 seconds past the deadline.
bool X11Client::takeFocus(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    do {
        focusWindow(m_window);
        if (waitForFocus(std::chrono::seconds(5)))
            return true;
    } while (std::chrono::steady_clock::now() < end);
    // What the server says, for the failure's reader.
    std::fprintf(
        stderr, "No focus-in from window 0x%llx (the client %s): the active window is 0x%lx, the focus 0x%lx\n",
        static_cast<unsigned long long>(m_window),
        m_process && m_process->state() == QProcess::Running ? "runs" : "has ended", activeWindow(), focusedWindow());
    return false;
}

// Each message goes out as one newline-terminated line, which the helper reads line by line.
void X11Client::send(const QByteArray &line)
{
    if (m_process)
        m_process->write(line + '\n');
}

// The base class runs first so focus lines still count. "text <base64>" carries UTF-8 text; a bare
// "text" means the line edit is empty.
void LineEditReceiver::onLine(const QByteArray &line)
{
    X11Client::onLine(line);
    if (line.startsWith("text "))
        m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
    else if (line == "text")
        m_text.clear();
}

bool LineEditReceiver::start(const QString &applicationName)
{
    return X11Client::start(QStringLiteral(QUILL_X11_LINE_EDIT_RECEIVER), {applicationName});
}

QString LineEditReceiver::text()
{
    drain();
    return m_text;
}

// If earlier drained lines already match, this returns without spinning; otherwise every poll
// drains the newly arrived lines.
bool LineEditReceiver::waitForText(const QString &expected, std::chrono::milliseconds deadline)
{
    if (m_text == expected)
        return true;
    return waitUntil(
        [&] {
            drain();
            return m_text == expected;
        },
        deadline);
}

bool LineEditReceiver::clear()
{
    send("clear");
    // Lines that come before "cleared" still pass through onLine, so text reports arriving
    // meanwhile are kept.
    return waitForLine("cleared").has_value();
}

// The message is "copy" followed by one "type=base64" word per entry, in the map's sorted key
// order. For example, {"text/plain": "hi"} gives "copy text/plain=aGk=".
bool LineEditReceiver::copy(const QMap<QString, QByteArray> &data)
{
    QByteArray line = "copy";
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        line += ' ' + it.key().toLatin1() + '=' + it.value().toBase64();
    send(line);
    return waitForLine("copied").has_value();
}

QMap<QString, QByteArray> LineEditReceiver::clipboard()
{
    send("dump");
    QMap<QString, QByteArray> result;
    const auto reply = waitForLine("clipboard");
    if (!reply)
        return result;
    // Each word is split at its first '=', because base64 padding can only appear after it. Words
    // with no '=' or with an empty key are skipped, and a time-out gives an empty map.
    for (const QByteArray &entry : reply->split(' ')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            result.insert(QString::fromLatin1(entry.left(equals)), QByteArray::fromBase64(entry.mid(equals + 1)));
    }
    return result;
}

bool DelayedPasteReader::startWithDelay(const QString &delay)
{
    return X11Client::start(QStringLiteral(QUILL_X11_DELAYED_PASTE_READER), {delay});
}

bool TargetsOnlyOwner::start(const QString &text)
{
    // Doesn't use X11Client::start, since this helper reports "owner" rather than a window.
    // m_window therefore stays 0.
    m_process = x11Display().startClient(QStringLiteral(QUILL_X11_TARGETS_ONLY_OWNER), {text});
    if (!m_process)
        return false;
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { readLines(); });
    return waitForLine("owner").has_value();
}

QList<std::pair<QByteArray, QByteArray>> TargetsOnlyOwner::requests()
{
    drain();
    return m_requests;
}

// Only three-word lines of the form "request <target> <property>" are recorded; any other line
// changes only the focus state.
void TargetsOnlyOwner::onLine(const QByteArray &line)
{
    X11Client::onLine(line);
    const QList<QByteArray> words = line.split(' ');
    if (words.size() == 3 && words[0] == "request")
        m_requests.append({words[1], words[2]});
}

bool PlainXlibWindow::start(const QString &instance, const QString &windowClass, const QString &title)
{
    return X11Client::start(QStringLiteral(QUILL_X11_PLAIN_WINDOW), {instance, windowClass, title});
}

// Sets the two roles for every colour group and keeps all the other colours of base.
QPalette lightPalette(QPalette base)
{
    base.setColor(QPalette::Window, QColor(239, 239, 239));
    base.setColor(QPalette::WindowText, QColor(30, 30, 30));
    return base;
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(40, 40, 42), base(30, 30, 32), text(235, 235, 235), button(58, 58, 60);
    // Active and Inactive get the same colours. Disabled gets only the six roles set below and
    // keeps the default palette's colours for the rest.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window.lighter(115));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::PlaceholderText, QColor(140, 140, 145));
        p.setColor(group, QPalette::Light, button.lighter(150));
        p.setColor(group, QPalette::Midlight, button.lighter(120));
        p.setColor(group, QPalette::Mid, button.darker(120));
        p.setColor(group, QPalette::Dark, button.darker(150));
        p.setColor(group, QPalette::Shadow, Qt::black);
        p.setColor(group, QPalette::ToolTipBase, button);
        p.setColor(group, QPalette::ToolTipText, text);
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Button, button);
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    return p;
}

// The terminal is killed and waited on here, in the destructor body, before m_folder is destroyed
// and removes the files that cat is still writing.
TerminalReceiver::~TerminalReceiver()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool TerminalReceiver::start(const QString &program, const QStringList &options)
{
    // The shell writes $WINDOWID, which the terminal sets, to a temporary name and then renames
    // it, so the window file only ever appears complete. Raw mode without echo then hands every
    // byte to cat, which exec replaces the shell with.
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty() || !m_folder.isValid())
        return false;
    // Raw: every byte as the terminal sends it, carriage returns and control characters included.
    const QString script = QStringLiteral("echo $WINDOWID > '%1.tmp' && mv '%1.tmp' '%1'; stty raw -echo; "
                                          "exec cat > '%2'")
                               .arg(path("window"), path("typed"));
    m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_process.start(executable,
                    options
                        + QStringList {QStringLiteral("-geometry"), QStringLiteral("60x5+20+20"), QStringLiteral("-e"),
                                       QStringLiteral("sh"), QStringLiteral("-c"), script});
    if (!m_process.waitForStarted(10000))
        return false;
    // The "typed" file appears once the shell opens the redirection for cat. Success means both
    // files exist within 20 seconds.
    return waitUntil([&] { return QFile::exists(path("window")) && QFile::exists(path("typed")); },
                     std::chrono::seconds(20));
}

quint64 TerminalReceiver::window()
{
    QFile file(path("window"));
    // The id is read as decimal; it is 0 while the file is missing or unreadable.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
}

QByteArray TerminalReceiver::typed()
{
    QFile file(path("typed"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TerminalReceiver::waitForTyped(const QByteArray &expected, std::chrono::milliseconds deadline)
{
    // Compares the whole file, so extra bytes fail just as missing ones do.
    return waitUntil([&] { return typed() == expected; }, deadline);
}

QString TerminalReceiver::path(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

} // namespace quill::test
