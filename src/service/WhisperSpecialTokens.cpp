/*
 * Strips every "<|…|>" token whose inside holds no pipe, then every "[BLANK_AUDIO]" marker, from a
 * copy of the text. The two patterns are compiled once and reused on each call.
 */
#include "service/WhisperSpecialTokens.h"

#include <QRegularExpression>

namespace quill {

QString stripWhisperSpecialTokens(const QString &text)
{
    static const QRegularExpression specialToken(QStringLiteral("<\\|[^|]*\\|>"));
    static const QRegularExpression blankAudio(QStringLiteral("\\[BLANK_AUDIO\\]"));
    QString cleaned = text;
    cleaned.remove(specialToken);
    cleaned.remove(blankAudio);
    return cleaned;
}

} // namespace quill
