/*
 * Converts the desktop context to and from JSON, using the same seven camel-case keys in both
 * directions.
 */
#include "service/DesktopContext.h"

namespace quill {

QJsonObject DesktopContext::toJsonObject() const
{
    JsonWriter w;
    // Every field is optional and goes through set(). Since a context with every field absent
    // gives "{}", an absent field is left out rather than written as null.
    w.set(QStringLiteral("app"), app)
        .set(QStringLiteral("windowTitle"), windowTitle)
        .set(QStringLiteral("url"), url)
        .set(QStringLiteral("selectedText"), selectedText)
        .set(QStringLiteral("screenContent"), screenContent)
        .set(QStringLiteral("clipboard"), clipboard)
        .set(QStringLiteral("textBeforeCursor"), textBeforeCursor);
    return w.object();
}

QByteArray DesktopContext::toJson() const
{
    // Compact output, with no spaces or line breaks, built from the same object that
    // toJsonObject() returns.
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

DesktopContext DesktopContext::fromJson(const JsonReader &json)
{
    DesktopContext c;
    // Every key is read with optString rather than the strict string() that the payload types use,
    // so each field may stay absent.
    c.app = json.optString(QStringLiteral("app"));
    c.windowTitle = json.optString(QStringLiteral("windowTitle"));
    c.url = json.optString(QStringLiteral("url"));
    c.selectedText = json.optString(QStringLiteral("selectedText"));
    c.screenContent = json.optString(QStringLiteral("screenContent"));
    c.clipboard = json.optString(QStringLiteral("clipboard"));
    c.textBeforeCursor = json.optString(QStringLiteral("textBeforeCursor"));
    return c;
}

} // namespace quill
