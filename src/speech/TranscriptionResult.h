#pragma once

#include <QString>

#include <optional>

namespace quill {

struct TranscriptionResult
{
    QString text;
    // Both as the producing service reports them.
    std::optional<double> durationSeconds;
    std::optional<double> confidence;
};

} // namespace quill
