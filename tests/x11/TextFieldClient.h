// A GTK 3 or Qt text field of the test helpers (two fields; "next" moves the focus to the empty
// second one), started with its text, caret or selection, that reports the first field's text.
#pragma once

#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <QString>

#include <optional>
#include <utility>

namespace quill::test {

enum class Toolkit { gtk, qt };

inline const char *nameOf(Toolkit toolkit) { return toolkit == Toolkit::gtk ? "GTK" : "Qt"; }

struct FieldSetup
{
    QString text;
    int caret = -1; // in the toolkit's own unit
    std::optional<std::pair<int, int>> selection;
    bool password = false;

    static FieldSetup caretAt(const QString &text, int caret) { return {text, caret, std::nullopt, false}; }
    static FieldSetup selecting(const QString &text, int start, int end, bool password = false)
    {
        return {text, -1, std::pair(start, end), password};
    }
};

class TextField : public X11Client
{
public:
    bool start(Toolkit toolkit, const FieldSetup &setup)
    {
        QStringList arguments {QStringLiteral("--text"), QString::fromLatin1(setup.text.toUtf8().toBase64())};
        if (setup.caret >= 0)
            arguments << QStringLiteral("--caret") << QString::number(setup.caret);
        if (setup.selection)
            arguments << QStringLiteral("--select") << QString::number(setup.selection->first)
                      << QString::number(setup.selection->second);
        if (setup.password)
            arguments << QStringLiteral("--password");
        m_text = setup.text;
        return X11Client::start(
            QString::fromUtf8(toolkit == Toolkit::gtk ? QUILL_X11_GTK_TEXT_FIELD : QUILL_X11_QT_TEXT_FIELD), arguments);
    }
    bool waitForText(const QString &expected)
    {
        return waitUntil([&] {
            drain();
            return m_text == expected;
        });
    }
    QString text() const { return m_text; }

protected:
    void onLine(const QByteArray &line) override
    {
        X11Client::onLine(line);
        if (line.startsWith("text "))
            m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
    }

private:
    QString m_text;
};

} // namespace quill::test
