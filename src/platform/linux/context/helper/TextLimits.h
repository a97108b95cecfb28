// How much of another application's text the helper sends: a selection or a field's whole value
// is cut to this many UTF-16 units, at a character's boundary, as the text before the caret is
// cut to what was asked. A reply stays small whatever the application holds.
#pragma once

namespace quill::helper {

constexpr int maxTextUnits = 4096;

} // namespace quill::helper
