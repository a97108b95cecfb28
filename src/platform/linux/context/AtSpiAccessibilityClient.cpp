/*
 * Turns each accessibility call into a one-line JSON request to the context helper, waits up to
 * requestDeadline for its reply, and maps the reply back into the interface's types. Replace,
 * delete and count name the element by its bus name and object path, while the focused-field query
 * names only a process id and gets the element back. When no reply comes, the edits report a
 * timeout and the reads report nothing.
 */
#include "platform/linux/context/AtSpiAccessibilityClient.h"

#include "platform/linux/context/ContextHelperProcess.h"

#include <QJsonObject>

namespace quill {

namespace {
// Gives absent rather than an empty string when the key is missing or holds a non-string value, so
// the caller can tell "no text" from "empty text".
std::optional<QString> stringField(const QJsonObject &reply, const QString &key)
{
    const QJsonValue value = reply.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}
} // namespace

AtSpiAccessibilityClient::AtSpiAccessibilityClient(ContextHelperProcess &helper)
    : m_helper(helper)
{
}

QCoro::Task<AccessibilityClient::Replacement>
AtSpiAccessibilityClient::replaceSelection(AccessibilityElement element, QString text, bool windowInFront)
{
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("replace"));
    request.insert(QStringLiteral("bus"), element.busName);
    request.insert(QStringLiteral("path"), element.objectPath);
    request.insert(QStringLiteral("text"), text);
    if (windowInFront)
        request.insert(QStringLiteral("inFront"), true);
    // The helper matches the reply to this request by id; std::nullopt means the deadline passed
    // or the helper ended first.
    const std::optional<QJsonObject> reply = co_await m_helper.request(request, requestDeadline);
    Replacement replacement;
    // No answer at all: the insert may still be under way in the helper.
    if (!reply) {
        replacement.result = Replacement::Result::timedOut;
        co_return replacement;
    }
    // A missing or non-string "result" becomes an empty string, which matches no branch below.
    const QString result = reply->value(QStringLiteral("result")).toString();
    if (result == QStringLiteral("replaced")) {
        replacement.result = Replacement::Result::replaced;
        // toInt gives 0 when the helper sent no length.
        replacement.replacedLength = reply->value(QStringLiteral("replacedLength")).toInt();
        // The offset is set only when the reply carries a number, so an absent offset stays
        // distinguishable from offset 0.
        if (reply->value(QStringLiteral("offset")).isDouble())
            replacement.offset = reply->value(QStringLiteral("offset")).toInt();
    } else if (result == QStringLiteral("timedOut")) {
        replacement.result = Replacement::Result::timedOut;
    } else if (result == QStringLiteral("behind")) {
        replacement.result = Replacement::Result::windowBehind;
    }
    co_return replacement;
}

QCoro::Task<AccessibilityClient::Deletion> AtSpiAccessibilityClient::deleteText(AccessibilityElement element, int start,
                                                                                QString text)
{
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("delete"));
    request.insert(QStringLiteral("bus"), element.busName);
    request.insert(QStringLiteral("path"), element.objectPath);
    request.insert(QStringLiteral("start"), start);
    request.insert(QStringLiteral("text"), text);
    const std::optional<QJsonObject> reply = co_await m_helper.request(request, requestDeadline);
    // Unlike a "refused" answer, silence is reported as a timeout, since the helper may still be
    // deleting.
    if (!reply)
        co_return Deletion::timedOut;
    const QString result = reply->value(QStringLiteral("result")).toString();
    if (result == QStringLiteral("deleted"))
        co_return Deletion::deleted;
    if (result == QStringLiteral("changed"))
        co_return Deletion::changed;
    if (result == QStringLiteral("timedOut"))
        co_return Deletion::timedOut;
    // Every unrecognized or missing result string lands here.
    co_return Deletion::refused;
}

QCoro::Task<std::optional<int>> AtSpiAccessibilityClient::characterCount(AccessibilityElement element)
{
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("count"));
    request.insert(QStringLiteral("bus"), element.busName);
    request.insert(QStringLiteral("path"), element.objectPath);
    const std::optional<QJsonObject> reply = co_await m_helper.request(request, requestDeadline);
    // A count that is missing or not numeric is treated the same as no reply at all.
    if (!reply || !reply->value(QStringLiteral("count")).isDouble())
        co_return std::nullopt;
    co_return reply->value(QStringLiteral("count")).toInt();
}

QCoro::Task<std::optional<AccessibilityClient::FieldSnapshot>>
AtSpiAccessibilityClient::focusedField(RunningApplication app, FieldQuery query)
{
    // Applications are matched by process; without one nothing can be asked.
    if (!app.processId)
        co_return std::nullopt;
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("field"));
    request.insert(QStringLiteral("pid"), *app.processId);
    request.insert(QStringLiteral("selectedText"), query.selectedText);
    request.insert(QStringLiteral("units"), query.unitsBeforeCaret);
    const std::optional<QJsonObject> reply = co_await m_helper.request(request, requestDeadline);
    if (!reply)
        co_return std::nullopt;
    // Fields are filled one by one from the reply, and any key the helper left out stays at its
    // default.
    FieldSnapshot field;
    const std::optional<QString> bus = stringField(*reply, QStringLiteral("bus"));
    const std::optional<QString> path = stringField(*reply, QStringLiteral("path"));
    // The element is kept only when both halves came back as strings; one without the other cannot
    // address anything.
    if (bus && path)
        field.element = AccessibilityElement {*bus, *path};
    field.role = reply->value(QStringLiteral("role")).toString();
    if (reply->value(QStringLiteral("caret")).isDouble())
        field.caret = reply->value(QStringLiteral("caret")).toInt();
    // Whatever comes back, nothing of a password field is kept.
    if (!field.isPassword()) {
        field.selectedText = stringField(*reply, QStringLiteral("selectedText"));
        field.textBeforeCaret = stringField(*reply, QStringLiteral("textBefore"));
        field.value = stringField(*reply, QStringLiteral("value"));
    }
    co_return field;
}

} // namespace quill
