/*
 * Maps raw code texts onto DictationErrorCode, and falls back to unknown for any text missing from
 * the EnumTraits table.
 */
#include "service/DictationErrorCode.h"

namespace quill {

DictationErrorCode dictationErrorCodeOrUnknown(const QString &raw)
{
    return fromRaw<DictationErrorCode>(raw).value_or(DictationErrorCode::unknown);
}

DictationErrorCode decodeDictationErrorCode(const JsonReader &json, const QString &key)
{
    return dictationErrorCodeOrUnknown(json.string(key));
}

} // namespace quill
