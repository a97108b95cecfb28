// The plain-object reader of event payloads must agree with the full JSON parser wherever it
// gives an answer: on typical payloads, on tricky ones, and on every small corruption of them.
#include "service/FlatJsonObject.h"
#include "service/CombinedDictationEvent.h"
#include "service/SSEStreamHandler.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <gtest/gtest.h>

namespace quill {
namespace {

const QList<QByteArray> seeds {
    R"({"done":false,"content":"Hello"})",
    R"({"done":true})",
    R"({"done":true,"error":"model failed","content":null})",
    "{\"done\":false,\"content\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\"}",
    R"({"done":false,"content":"esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83c\udfa4 \u0000"})",
    R"( { "partial" : "hel" , "progress" : 0.5 } )",
    R"({"partial":"p","progress":-0})",
    R"({"text":"t","duration_seconds":12.25})",
    R"({"latency_ms":120})",
    R"({"latency_ms":1.5})",
    R"({"latency_ms":123456789012345})",
    R"({"code":"LLM_TIMEOUT","message":"slow","recoverable":false})",
    R"({"code":5,"message":"m","recoverable":true,"latency_ms":9})",
    R"({"done":"yes"})",
    R"({})",
    "{\"a\":1}\r\n",
};

// Tricky texts the reader may hand on to the full parser, but must never read differently.
const QList<QByteArray> tricky {
    R"({"a":{"b":1}})",
    R"({"a":[1]})",
    R"({"a\u0062":1})",
    R"({"a":1,"a":2})",
    R"({"a":1e3})",
    R"({"a":1E-2})",
    R"({"a":1234567890123456})",
    R"({"a":01})",
    R"({"a":1.})",
    R"({"a":.5})",
    R"({"a":+1})",
    R"({"a":-})",
    R"({"a":"\ud83c"})",
    R"({"a":"\udfa4"})",
    R"({"a":"\ud83cx"})",
    R"({"a":"\x"})",
    R"({"a":"\u12"})",
    "{\"a\":\"tab\tinside\"}",
    R"({"a":tru})",
    R"({"a":nul})",
    R"({"a":true,})",
    R"({,})",
    R"({"a"})",
    R"({"a":1} {})",
    R"([{"a":1}])",
    R"("text")",
    "",
    "   ",
    "{",
    "}",
    R"({"a":"unterminated)",
    "\xef\xbb\xbf{\"a\":1}",
};

const QByteArray insertions[] = {"\"", "\\", ",", ":", "}", "{", " ", "0", "e", ".", "-", "\x01", "\xc3\xa9", "n", "t"};

QList<QByteArray> corruptionsOf(const QByteArray &seed)
{
    QList<QByteArray> texts;
    for (qsizetype i = 0; i <= seed.size(); ++i) {
        if (i < seed.size())
            texts.append(QByteArray(seed).remove(i, 1));
        for (const QByteArray &insertion : insertions) {
            texts.append(QByteArray(seed).insert(i, insertion));
            if (i < seed.size())
                texts.append(QByteArray(seed).replace(i, 1, insertion));
        }
    }
    return texts;
}

bool sameValue(const FlatJsonObject::Member &member, const QJsonValue &value)
{
    switch (member.type) {
    case FlatJsonObject::Type::null:
        return value.isNull();
    case FlatJsonObject::Type::boolean:
        return value.isBool() && value.toBool() == member.boolean;
    case FlatJsonObject::Type::number:
        return value.isDouble() && value.toDouble() == member.number;
    case FlatJsonObject::Type::string:
        return value.isString() && value.toString() == member.string;
    }
    return false;
}

std::optional<SSEStreamChunk> chunkByFullParser(const JsonReader &json)
{
    try {
        return SSEStreamChunk::fromJson(json);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

// Returns whether the reader gave an answer.
bool expectAgreement(const QByteArray &text)
{
    const std::optional<FlatJsonObject> plain = FlatJsonObject::parse(text);
    if (!plain)
        return false;
    SCOPED_TRACE(text.toStdString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_TRUE(document.isObject());
    const QJsonObject object = document.object();
    EXPECT_EQ(plain->members().size(), object.size());
    for (const FlatJsonObject::Member &member : plain->members()) {
        const QString key = QString::fromUtf8(member.key);
        EXPECT_TRUE(object.contains(key)) << key.toStdString();
        EXPECT_TRUE(sameValue(member, object.value(key))) << key.toStdString();
    }
    // And the payloads read from it are the ones the full parser's reading gives.
    const JsonReader reader(object);
    EXPECT_EQ(decodeSSEStreamChunk(*plain), chunkByFullParser(reader));
    EXPECT_EQ(combinedDictationEvent(*plain), combinedDictationEvent(reader));
    return true;
}

// Where the full parser reads an object, the bytes found for each of its top-level keys are those
// of the text it reads there, and none where it holds no text. The full parser is given the text
// as the streams give it, with bytes that aren't UTF-8 replaced.
void expectTheTextsTheFullParserReads(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(eventPayloadText(text), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    SCOPED_TRACE(text.toStdString());
    const QJsonObject object = document.object();
    QStringList keys = object.keys();
    keys.append(QStringLiteral("absent"));
    for (const QString &key : std::as_const(keys)) {
        // Keys are looked up by their Latin-1 spelling.
        if (key.toLatin1() != key.toUtf8())
            continue;
        const QByteArray latin1 = key.toLatin1();
        const std::optional<QByteArrayView> encoded
            = FlatJsonObject::encodedTopLevelText(text, QLatin1StringView(latin1));
        const QJsonValue value = object.value(key);
        ASSERT_EQ(encoded.has_value(), value.isString()) << key.toStdString();
        if (encoded) {
            EXPECT_EQ(FlatJsonObject::decodeText(*encoded), value.toString()) << key.toStdString();
        }
    }
}

TEST(FlatJsonObjectTest, ReadsTypicalPayloads)
{
    for (const QByteArray &seed : seeds)
        EXPECT_TRUE(expectAgreement(seed)) << seed.toStdString();
}

TEST(FlatJsonObjectTest, AgreesWithTheFullParserOnTrickyAndCorruptedTexts)
{
    for (const QByteArray &text : tricky)
        expectAgreement(text);
    qsizetype answered = 0;
    qsizetype total = 0;
    for (const QByteArray &seed : seeds) {
        for (const QByteArray &text : corruptionsOf(seed)) {
            answered += expectAgreement(text);
            ++total;
        }
    }
    // Many corruptions are still plain objects: the comparison is not vacuous.
    EXPECT_GT(answered, total / 10);
}

TEST(FlatJsonObjectTest, FindsATextsBytesWhereverTheFullParserReadsIt)
{
    // What the plain reader leaves to the full parser, and more nested and escaped shapes.
    const QList<QByteArray> shapes {
        R"({"done":false,"usage":{"content":"inner","list":[{"content":"x"},"]}"]},"content":"outer"})",
        R"({"con\u0074ent":"escaped key","done":false})",
        R"({"content":"first","content":"last"})",
        R"({"content":"text","content":{"a":1}})",
        R"({"content":["a"],"x":"\"}{["})",
        R"({"content":"a\ud83d","b":"\udfff\ud83dx"})",
        R"({"n":-1.5E+300,"m":12345678901234567890,"content":"\\\"\/"})",
        R"( { "content" : "spaced" , "t" : true , "f" : false , "z" : null } )",
    };
    for (const QByteArray &text : shapes)
        expectTheTextsTheFullParserReads(text);
    for (const QByteArray &text : tricky)
        expectTheTextsTheFullParserReads(text);
    for (const QByteArray &seed : seeds) {
        for (const QByteArray &text : corruptionsOf(seed))
            expectTheTextsTheFullParserReads(text);
    }
    // Texts holding bytes that aren't UTF-8, which the full parser never sees as they are.
    EXPECT_EQ(FlatJsonObject::encodedTopLevelText("{\"a\":{\"b\":\"\xc3\"},\"content\":\"caf\xc3\"}",
                                                  QLatin1StringView("content")),
              QByteArrayView("caf\xc3"));
}

} // namespace
} // namespace quill
