#pragma once

#include "speech/StreamingTranscriptionSession.h"

#include <QList>

namespace quill {

// A streaming session that takes the recorder's 16 kHz mono samples.
class StreamingSampleTranscriptionSession : public StreamingTranscriptionSession
{
public:
    virtual void appendSamples(const QList<float> &samples) = 0;
};

} // namespace quill
