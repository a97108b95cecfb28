// The linear-algebra library under every product of the engine (OpenBLAS).
#pragma once

#include <string>

namespace whisper {

// Threads each product may use; set once, when the engine is made.
void setBlasThreadCount(int threads);
int blasThreadCount();
// The processor kernel OpenBLAS chose ("Haswell", "SkylakeX"…).
std::string blasCoreName();

} // namespace whisper
