// Another application's user-interface elements, through the accessibility bus: what streamed
// insertion needs of them.
#pragma once

#include "platform/AccessibilityElement.h"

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
            timedOut, // no answer in time: the text may still land later
        };
        Result result = Result::refused;
        // How many characters the replaced selection held.
        int replacedLength = 0;
    };

    virtual ~AccessibilityClient() = default;

    // Replaces the element's selection (or inserts at its caret) with the text.
    virtual QCoro::Task<Replacement> replaceSelection(AccessibilityElement element, QString text) = 0;
    // The element's character count; absent when it has none or can't be asked.
    virtual QCoro::Task<std::optional<int>> characterCount(AccessibilityElement element) = 0;
};

// Refuses everything: no accessibility bus is read yet, so every burst is pasted.
class NullAccessibilityClient final : public AccessibilityClient
{
public:
    QCoro::Task<Replacement> replaceSelection(AccessibilityElement, QString) override { co_return Replacement {}; }
    QCoro::Task<std::optional<int>> characterCount(AccessibilityElement) override { co_return std::nullopt; }
};

} // namespace quill
