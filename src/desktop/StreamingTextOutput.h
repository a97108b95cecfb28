// Text typed into the target application while it is still arriving: confirmed transcript
// pieces during recording, or a streamed answer. One object per streamed output.
#pragma once

#include "platform/AccessibilityElement.h"
#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quill {

class StreamingTextOutput
{
public:
    virtual ~StreamingTextOutput() = default;

    virtual void start() = 0;
    virtual void append(const QString &text) = 0;
    // Returns once the last text is in and the pasteboard is restored.
    virtual QCoro::Task<> finish() = 0;
    virtual void cancel() = 0;

    // The text that really went into the target, in order; a take-back deletes exactly this.
    virtual QString totalInsertedText() const = 0;
    // Everything handed over with append(), inserted or not: the dictation's result.
    virtual QString handedText() const = 0;

    // Whether everything handed over so far went in: false once a burst could not be inserted
    // (no synthetic input, the target not active), after which the stream inserts nothing more.
    virtual bool allTextInserted() const { return true; }
    // The stream stopped because the user went on in another window: nothing was typed there
    // and nothing was brought back to the front; the rest of the text is only the result.
    virtual bool targetLeft() const { return false; }
    // Returns once no burst is being inserted; after cancel(), a paste under way runs to its end
    // and this waits for it.
    virtual QCoro::Task<> waitForPendingInsertion() { co_return; }
    // The field the text goes into, found once typing may have begun: what was typed there can
    // then be taken back where the field shows it. An output that knows its field keeps it.
    virtual void learnFocusedElement(const AccessibilityElement &element) { Q_UNUSED(element); }

    enum class TakeBack {
        erased, // all of it is gone
        // Not all of it: the target no longer shows it where it went in (another field has the
        // focus, the caret moved, the text was edited) or would not delete it. What is left
        // stays, and totalInsertedText() says what that is.
        leftAlone,
    };
    // Deletes what went in beyond the first `keep` UTF-16 units of totalInsertedText(), the way it
    // went in, and never anything else; totalInsertedText() then ends there. Only once cancelled
    // and with no burst under way.
    virtual QCoro::Task<TakeBack> takeBack(qsizetype keep) = 0;
};

using StreamingTextOutputFactory = std::function<std::shared_ptr<StreamingTextOutput>(
    const RunningApplication &target, const std::optional<AccessibilityElement> &focusedElement)>;

} // namespace quill
