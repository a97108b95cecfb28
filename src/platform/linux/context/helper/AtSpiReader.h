// The accessibility bus as the helper reads it, on the one thread that runs GLib's default
// context. Offsets in replies are UTF-16 units whatever the application counts in.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace quill::helper {

class AtSpiReader
{
public:
    // Starts listening for focus changes; false when the accessibility bus can't be reached.
    bool start();
    // Told of each element that takes the focus, anywhere on the desktop: its process and the
    // name its application gives itself; told pid 0 once that focus no longer stands (its window
    // went behind, or another one came to the front). On the GLib thread.
    void setFocusListener(std::function<void(qint64 pid, const QString &application)> listener);

    // {"pid", "selectedText": bool, "units": int} → the focused field (see AccessibilityClient),
    // only in the process's window in front; a selection or a value is cut to maxTextUnits.
    QJsonObject focusedField(const QJsonObject &request);
    // {"bus", "path"} → {"count": code points} or nothing.
    QJsonObject characterCount(const QJsonObject &request);
    // {"bus", "path", "text"} → {"result": "replaced" | "refused" | "behind" | "timedOut",
    // "replacedLength", "offset": where the text went}; "behind" while the element's window is
    // not the active one or the focus reported in it no longer stands.
    QJsonObject replaceSelection(const QJsonObject &request);
    // {"bus", "path", "start", "text"} → {"result": "deleted" | "changed" | "refused" | "timedOut"}:
    // deletes the text at start only while it is there; the caret is put back only while the
    // element still has the focus in the window in front.
    QJsonObject deleteText(const QJsonObject &request);
};

} // namespace quill::helper
