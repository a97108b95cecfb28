// A native GTK 3 field (helpers/GnomeTextField.cpp) on the test's compositor, on the accessibility
// bus or off it (as an application with accessibility off is), and what it says: its text, its
// focus, and the clipboard as a Wayland client sees it.
#pragma once

#include "HeadlessMutter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace quill::test {

class GnomeField
{
public:
    enum class Bus { on, off };

    bool start(const QString &applicationId, Bus bus = Bus::on)
    {
        QProcessEnvironment env = compositor().environment();
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor().waylandDisplay());
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        if (bus == Bus::off) {
            env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
            env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
        } else {
            env.remove(QStringLiteral("NO_AT_BRIDGE"));
            env.remove(QStringLiteral("GTK_A11Y"));
        }
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral(QUILL_GNOME_TEXT_FIELD), {applicationId});
        return m_process.waitForStarted(10000) && QTest::qWaitFor([this] { return m_shown; }, 30000);
    }
    ~GnomeField()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    qint64 processId() const { return m_process.processId(); }
    QString text() const { return m_text; }
    // Every text the field held, in order.
    QStringList history() const { return m_history; }
    bool focused() const { return m_focused; }
    // How often the clipboard changed hands, as this client was told.
    int ownerChanges() const { return m_ownerChanges; }
    // Since the window last took the keyboard focus.
    const QElapsedTimer &sinceFocusIn() const { return m_sinceFocusIn; }

    // Copies the text as the user would, in this window.
    bool copy(const QString &text)
    {
        m_copied = false;
        m_process.write("copy " + text.toUtf8().toBase64() + '\n');
        return QTest::qWaitFor([this] { return m_copied; }, 20000);
    }
    // The clipboard's text as this Wayland client reads it; absent when no answer came in time.
    std::optional<QString> clipboard(int withinMs = 5000)
    {
        m_clipboard.reset();
        m_process.write("read\n");
        if (!QTest::qWaitFor([this] { return m_clipboard.has_value(); }, withinMs))
            return std::nullopt;
        return m_clipboard;
    }

    // Copies a PNG as an image program does: these bytes, offered as image/png alone.
    bool copyPng(const QByteArray &png)
    {
        QFile file(m_folder.filePath(QStringLiteral("copied.png")));
        if (!m_folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
            return false;
        file.close();
        m_copied = false;
        m_process.write("copy-png " + file.fileName().toUtf8() + '\n');
        return QTest::qWaitFor([this] { return m_copied; }, 20000);
    }
    // The clipboard's PNG as this Wayland client reads it: empty when it holds none, absent when no
    // answer came in time.
    std::optional<QByteArray> clipboardPng(int withinMs = 5000)
    {
        const QString path = m_folder.filePath(QStringLiteral("read.png"));
        m_pngRead = false;
        m_process.write("read-png " + path.toUtf8() + '\n');
        if (!QTest::qWaitFor([this] { return m_pngRead; }, withinMs))
            return std::nullopt;
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? std::optional(file.readAll()) : std::nullopt;
    }

private:
    void read()
    {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line == "ready") {
                m_shown = true;
            } else if (line == "focus-in") {
                m_focused = true;
                m_sinceFocusIn.start();
            } else if (line == "focus-out") {
                m_focused = false;
            } else if (line == "owner-change") {
                ++m_ownerChanges;
            } else if (line == "copied") {
                m_copied = true;
            } else if (line.startsWith("text ")) {
                m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
                m_history.append(m_text);
            } else if (line.startsWith("png ")) {
                m_pngRead = true;
            } else if (line.startsWith("clipboard ")) {
                m_clipboard = QString::fromUtf8(QByteArray::fromBase64(line.mid(10)));
            }
        }
    }

    QProcess m_process;
    bool m_shown = false;
    bool m_focused = false;
    bool m_copied = false;
    bool m_pngRead = false;
    QTemporaryDir m_folder;
    int m_ownerChanges = 0;
    QElapsedTimer m_sinceFocusIn;
    QString m_text;
    QStringList m_history;
    std::optional<QString> m_clipboard;
};

} // namespace quill::test
