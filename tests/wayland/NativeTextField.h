// The native Wayland GTK field (helpers/WaylandTextField.cpp) on the test's compositor, and what it
// says of its text.
#pragma once

#include "HeadlessMutter.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

namespace quill::test {

class NativeTextField
{
public:
    bool start()
    {
        QProcessEnvironment env = compositor().environment();
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor().waylandDisplay());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral(QUILL_WAYLAND_TEXT_FIELD), {});
        // Shown is enough: a headless compositor has no keyboard to give the focus with until the
        // portal's session brings one.
        return m_process.waitForStarted(10000) && QTest::qWaitFor([this] { return m_shown; }, 30000);
    }
    ~NativeTextField()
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

private:
    void read()
    {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (qEnvironmentVariableIsSet("QUILL_FIELD_DEBUG"))
                fprintf(stderr, "field: %s\n", line.constData());
            if (line == "ready")
                m_shown = true;
            else if (line.startsWith("text ")) {
                m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
                m_history.append(m_text);
            }
        }
    }

    QProcess m_process;
    bool m_shown = false;
    QString m_text;
    QStringList m_history;
};

} // namespace quill::test
