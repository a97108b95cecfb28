// A readable listing of a model file: its header in file order, then its tensor table.
#pragma once

#include "whisper/ModelFile.h"

#include <ostream>

namespace whisper {

void dumpModel(const ModelFile &file, std::ostream &out);

} // namespace whisper
