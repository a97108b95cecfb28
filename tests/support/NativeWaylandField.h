// The native Wayland GTK field (tests/wayland/helpers/WaylandTextField.cpp) on a compositor of the
// test's own, and what it says of its text and of the Wayland clipboard.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <cstdio>
#include <optional>

namespace quill::test {

class NativeWaylandField
{
public:
    // environment: the compositor's, with WAYLAND_DISPLAY naming it.
    bool start(QProcessEnvironment environment, const QString &program)
    {
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(program, {});
        // Shown is enough: a headless compositor may have no keyboard to give the focus with until
        // the portal's session brings one.
        return m_process.waitForStarted(10000) && QTest::qWaitFor([this] { return m_shown; }, 30000);
    }
    ~NativeWaylandField()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    qint64 processId() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    bool hasFocus() const { return m_focused; }
    QString text() const { return m_text; }
    // Every text the field held, in order.
    QStringList history() const { return m_history; }

    // The field copies text to the Wayland clipboard, as its user would; true once it owns it.
    bool copy(const QString &text)
    {
        m_copied = false;
        m_process.write("copy " + text.toUtf8().toBase64() + '\n');
        return QTest::qWaitFor([this] { return m_copied; }, 20000);
    }
    // What the Wayland clipboard holds as text, read by the field; absent when it didn't answer.
    std::optional<QString> clipboard()
    {
        m_clipboard.reset();
        m_process.write("clipboard\n");
        if (!QTest::qWaitFor([this] { return m_clipboard.has_value(); }, 20000))
            return std::nullopt;
        return m_clipboard;
    }
    // The field pastes the Wayland clipboard, as Ctrl+V would.
    void paste() { m_process.write("paste\n"); }
    // Empties the entry (its history keeps the empty text).
    void clear() { m_process.write("clear\n"); }

private:
    void read()
    {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (qEnvironmentVariableIsSet("QUILL_FIELD_DEBUG"))
                std::fprintf(stderr, "field: %s\n", line.constData());
            if (line == "ready") {
                m_shown = true;
            } else if (line == "focus-in" || line == "focus-out") {
                m_focused = line == "focus-in";
            } else if (line == "copied") {
                m_copied = true;
            } else if (line == "clipboard" || line.startsWith("clipboard ")) {
                m_clipboard = QString::fromUtf8(QByteArray::fromBase64(line.mid(10)));
            } else if (line == "text" || line.startsWith("text ")) {
                m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
                m_history.append(m_text);
            }
        }
    }

    QProcess m_process;
    bool m_shown = false;
    bool m_focused = false;
    bool m_copied = false;
    std::optional<QString> m_clipboard;
    QString m_text;
    QStringList m_history;
};

} // namespace quill::test
