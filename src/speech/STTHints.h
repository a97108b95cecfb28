// The vocabulary hints of one dictation, handed to every transcription service.
#pragma once

#include <QString>
#include <QStringList>

namespace quill {

struct STTHints
{
    // Best first, unique without regard to letter case; may be empty.
    QStringList terms;
    // One sentence built from the leading terms; empty when there are none. Sent as the
    // "hint_prompt" on the combined upload path.
    QString prompt;
    double generationTimeMs = 0.0;
};

} // namespace quill
