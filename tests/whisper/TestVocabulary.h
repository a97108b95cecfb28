// The English models' vocabulary from the committed test data, and tokenizers over it.
#pragma once

#include "whisper/Tokenizer.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace whisper::test {

QByteArray readTestData(const char *name);
// Ids 0–50255, as the English model files hold them.
const std::vector<std::string> &englishVocabulary();
const Tokenizer &englishTokenizer(); // 51864
// The English ranks with an empty 50,257th entry, as a large-v3 file (51866).
const Tokenizer &multilingualTokenizer();

} // namespace whisper::test
