// Another application's user-interface elements, through the accessibility bus: what streamed
// insertion and the desktop context need of them. Offsets and lengths are UTF-16 units, whatever
// unit the application itself counts in.
#pragma once

#include "platform/AccessibilityElement.h"
#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quill {

class AccessibilityClient
{
public:
    struct Replacement
    {
        enum class Result {
            replaced, // the element took the text
            refused, // it said no: nothing changed
            // Its window is behind (the user went on in another one): nothing changed, and
            // nothing should go in there by another way either.
            windowBehind,
            timedOut, // no answer in time: the text may still land later
        };
        Result result = Result::refused;
        // How many characters the replaced selection held.
        int replacedLength = 0;
        // Where the text went in; absent when not known.
        std::optional<int> offset;
    };

    enum class Deletion {
        deleted, // the range held the text and is gone
        changed, // the range no longer holds the text: nothing was deleted
        refused, // the element can't delete, or said no
        timedOut, // no answer in time: the deletion may still happen
    };

    // What to read of the focused field besides its element, role and caret.
    struct FieldQuery
    {
        bool selectedText = false;
        // Text ending at the caret, this many UTF-16 units at most (0: none). The value is read
        // whole only when that range read fails.
        int unitsBeforeCaret = 0;
    };

    // The application's focused element as one request saw it. Nothing is read of a password
    // field but its role.
    struct FieldSnapshot
    {
        // Absent: the application has no focused element that can be read (or none is known).
        std::optional<AccessibilityElement> element;
        QString role;
        // Where text goes: the caret, or the start of the selection; absent when unreadable.
        std::optional<int> caret;
        std::optional<QString> selectedText;
        // The range read before the caret: absent when it failed, "" when it answered empty.
        std::optional<QString> textBeforeCaret;
        // The whole text, read only after a failed range read; absent when that failed too.
        std::optional<QString> value;

        static inline const QString passwordRole = QStringLiteral("password text");
        bool isPassword() const { return role == passwordRole; }
    };

    virtual ~AccessibilityClient() = default;

    // Replaces the element's selection (or inserts at its caret) with the text. windowInFront: the
    // display server has just said the element's window is the active one, and its toolkit's own
    // view of that window isn't asked (it lags behind, and some toolkits drop it while the
    // shortcut's key grab holds the keyboard).
    virtual QCoro::Task<Replacement> replaceSelection(AccessibilityElement element, QString text, bool windowInFront)
        = 0;
    // Deletes the text from `start` on, but only while the element holds exactly that text there;
    // a caret behind it moves back with it.
    virtual QCoro::Task<Deletion> deleteText(AccessibilityElement element, int start, QString text) = 0;
    // The element's character count; absent when it has none or can't be asked.
    virtual QCoro::Task<std::optional<int>> characterCount(AccessibilityElement element) = 0;
    // The application's focused field; absent when the application can't be asked in time.
    virtual QCoro::Task<std::optional<FieldSnapshot>> focusedField(RunningApplication app, FieldQuery query) = 0;
};

// Refuses everything: no accessibility bus is read yet, so every burst is pasted.
class NullAccessibilityClient final : public AccessibilityClient
{
public:
    QCoro::Task<Replacement> replaceSelection(AccessibilityElement, QString, bool) override
    {
        co_return Replacement {};
    }
    QCoro::Task<Deletion> deleteText(AccessibilityElement, int, QString) override { co_return Deletion::refused; }
    QCoro::Task<std::optional<int>> characterCount(AccessibilityElement) override { co_return std::nullopt; }
    QCoro::Task<std::optional<FieldSnapshot>> focusedField(RunningApplication, FieldQuery) override
    {
        co_return std::nullopt;
    }
};

} // namespace quill
