// The linear-algebra library under every product of the engine (OpenBLAS).
#pragma once

#include <string>

namespace whisper {

// Threads each product may use; the engine's first pool sets 1, once (its tasks call OpenBLAS).
void setBlasThreadCount(int threads);
int blasThreadCount();
// The processor kernel OpenBLAS chose ("Haswell", "SkylakeX"…).
std::string blasCoreName();

} // namespace whisper
