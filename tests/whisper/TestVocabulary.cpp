/*
 * Loads committed test data files from the QUILL_WHISPER_TEST_DATA directory and throws if one
 * cannot be opened. It decodes each non-empty base64 line of the vocabulary file into one token
 * string, in id order. It builds two tokenizers over that vocabulary, and each one is made once,
 * on first use, as a function-local static shared by later calls.
 */
#include "TestVocabulary.h"

#include <QFile>
#include <QString>

#include <stdexcept>

namespace whisper::test {

QByteArray readTestData(const char *name)
{
    QFile file(QStringLiteral(QUILL_WHISPER_TEST_DATA "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read ") + name);
    return file.readAll();
}

const std::vector<std::string> &englishVocabulary()
{
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> tokens;
        for (const QByteArray &line : readTestData("gpt2-ranks.txt").split('\n')) {
            if (!line.isEmpty())
                tokens.push_back(QByteArray::fromBase64(line).toStdString());
        }
        return tokens;
    }();
    return vocabulary;
}

const Tokenizer &englishTokenizer()
{
    static const Tokenizer tokenizer(englishVocabulary(), 51864);
    return tokenizer;
}

const Tokenizer &multilingualTokenizer()
{
    static const Tokenizer tokenizer = [] {
        std::vector<std::string> vocabulary = englishVocabulary();
        // The added empty entry takes id 50256, one past the English ranks.
        vocabulary.emplace_back();
        return Tokenizer(vocabulary, 51866);
    }();
    return tokenizer;
}

} // namespace whisper::test
