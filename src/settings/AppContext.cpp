/*
 * Converts an AppContext to and from a JSON object, one fixed key per field, with the timestamp
 * stored as a number through toAbsoluteTime and read back through fromAbsoluteTime.
 */
#include "settings/AppContext.h"

#include "platform/Clock.h"

namespace quill {

QJsonObject AppContext::toJsonObject() const
{
    JsonWriter w;
    // These keys must match the ones fromJson reads, or documents already written stop reading
    // back.
    w.set(QStringLiteral("bundleId"), bundleId)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("windowTitle"), windowTitle)
        .set(QStringLiteral("selectedText"), selectedText)
        .set(QStringLiteral("clipboardText"), clipboardText)
        .set(QStringLiteral("currentURL"), currentURL)
        .set(QStringLiteral("timestamp"), toAbsoluteTime(timestamp))
        .set(QStringLiteral("screenshotOCRText"), screenshotOCRText);
    return w.object();
}

AppContext AppContext::fromJson(const JsonReader &json)
{
    AppContext c;
    // bundleId and name are read with string, the other text fields with optString.
    c.bundleId = json.string(QStringLiteral("bundleId"));
    c.name = json.string(QStringLiteral("name"));
    c.windowTitle = json.optString(QStringLiteral("windowTitle"));
    c.selectedText = json.optString(QStringLiteral("selectedText"));
    c.clipboardText = json.optString(QStringLiteral("clipboardText"));
    c.currentURL = json.optString(QStringLiteral("currentURL"));
    // Undoes the toAbsoluteTime conversion that toJsonObject applies.
    c.timestamp = fromAbsoluteTime(json.number(QStringLiteral("timestamp")));
    c.screenshotOCRText = json.optString(QStringLiteral("screenshotOCRText"));
    return c;
}

} // namespace quill
