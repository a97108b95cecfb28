#include "dictation/DictationNotifier.h"

namespace quill {

DictationNotifier &DictationNotifier::shared()
{
    static DictationNotifier *instance = new DictationNotifier; // lives as long as the process
    return *instance;
}

} // namespace quill
