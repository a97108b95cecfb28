// Text recognition with Tesseract in the context helper process: the image goes over as grey
// rows, the lines come back with their boxes.
#pragma once

#include "platform/TextRecognizer.h"

#include <chrono>

namespace quill {

class ContextHelperProcess;

class HelperTextRecognizer final : public TextRecognizer
{
public:
    static constexpr std::chrono::milliseconds defaultDeadline {10000};

    // `engines`: how many lines are read at once (at most 8, and no more than the cores).
    // `deadline`: how long a recognition may take, the first one's making of the engines included.
    explicit HelperTextRecognizer(ContextHelperProcess &helper, int engines = 8,
                                  std::chrono::milliseconds deadline = defaultDeadline);

    QCoro::Task<std::optional<QList<Piece>>> recognize(QImage image) override;

private:
    ContextHelperProcess &m_helper;
    int m_engines;
    std::chrono::milliseconds m_deadline;
};

} // namespace quill
