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
    static constexpr std::chrono::milliseconds deadline {10000};

    // `engines`: how many lines are read at once (at most 8, and no more than the cores).
    explicit HelperTextRecognizer(ContextHelperProcess &helper, int engines = 8);

    QCoro::Task<std::optional<QList<Piece>>> recognize(QImage image) override;

private:
    ContextHelperProcess &m_helper;
    int m_engines;
};

} // namespace quill
