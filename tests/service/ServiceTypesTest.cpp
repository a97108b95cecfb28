// The JSON forms of the web-service types: what is written, what is read, and what fails.
#include "service/CombinedDictationError.h"
#include "service/DesktopContext.h"
#include "service/DictationErrorCode.h"
#include "service/DictationEventPayloads.h"
#include "service/ISO8601Date.h"
#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "service/SSEStreamChunk.h"
#include "service/UserInfoResponse.h"
#include "service/WritingSessionQueryRequest.h"

#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quill {
namespace {

// QJsonDocument::object() gives an empty object when the text is an array or fails to parse. The
// RoundTrips loop relies on this to spot its list cases.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Decodes through JsonReader and re-encodes to an object. The comparison is on objects, so key
// order and whitespace don't matter.
template<typename T>
QJsonObject decodeAndEncode(const QByteArray &json)
{
    return T::fromJson(JsonReader::parse(json)).toJsonObject();
}

// The list functions read and write bytes, so their output is parsed back into an array and stored
// under "list". This gives the same return type as decodeAndEncode.
QJsonObject decodeAndEncodePersonas(const QByteArray &json)
{
    return {{QStringLiteral("list"), QJsonDocument::fromJson(PersonaResponse::listToJson(PersonaResponse::listFromJson(json))).array()}};
}

QJsonObject decodeAndEncodeCards(const QByteArray &json)
{
    return {{QStringLiteral("list"),
             QJsonDocument::fromJson(KnowledgeCardResponse::listToJson(KnowledgeCardResponse::listFromJson(json))).array()}};
}

// Holds every persona field. lastModifiedAt carries a ".250" fraction, so replacing
// "2024-05-01T10:00:00Z" only touches lastUsedAt.
const QByteArray fullPersona = R"({"personaId":"p1","name":"Ada","color":"#ff0000","type":"custom",
    "lastUsedAt":"2024-05-01T10:00:00Z","lastModifiedAt":"2024-05-01T10:00:00.250Z","status":"ready",
    "trainingStatus":"trained","personaType":"writer","smartStyle":true,"isEnabled":true,
    "disabledAt":"2024-06-01T00:00:00Z","normalizeFullWidth":false,"cleanupInvisibleChars":true})";

// updatedAt is the only field holding "2024-05-02T10:00:00Z", so replacements of that text hit it
// alone.
const QByteArray card = R"({"knowledgeCardId":"k1","name":"Glossary","instructions":"Use these terms",
    "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","isEnabled":false})";

// Each case decodes its input and encodes the result again, then compares against the expected
// object.
TEST(ServiceTypesJsonTest, RoundTrips)
{
    struct Case
    {
        const char *label;
        QByteArray input;
        QByteArray expected; // empty: same as input
        std::function<QJsonObject(const QByteArray &)> roundTrip;
    };
    // Round trips that change the output: nulls are dropped, including the one inside
    // sessionMetadata. Unknown keys are dropped. trialEnd stays as unchecked text even when it is
    // not a date. 12:00:00+02:00 comes back as 10:00:00Z. An error code that is not an exact match
    // is written as "UNKNOWN".
    const Case cases[] = {
        {"query with only the required fields", R"({"personaId":"","prompt":"hello"})", {},
         decodeAndEncode<WritingSessionQueryRequest>},
        {"query with every field",
         R"({"personaId":"p1","knowledgeCardId":"k0","knowledgeCardIds":["k1","k2"],"prompt":"hi","document":"d",
             "selection":"s","sessionId":"s1","context":"c","parentURL":"https://example.com","streaming":true,
             "temperature":0.25,"createSession":false,"sessionMetadata":{"name":"n","type":"t"},
             "transcribedFromSpeech":true,"desktopContext":{"app":"Editor"},"inputMode":"dictation",
             "rewriteMode":"polish"})",
         {}, decodeAndEncode<WritingSessionQueryRequest>},
        {"nulls read as absent and are never written",
         R"({"personaId":"p","prompt":"x","streaming":null,"desktopContext":null,"sessionMetadata":{"name":null}})",
         R"({"personaId":"p","prompt":"x","sessionMetadata":{}})", decodeAndEncode<WritingSessionQueryRequest>},
        {"empty desktop context", "{}", {}, decodeAndEncode<DesktopContext>},
        {"full desktop context",
         R"({"app":"a","windowTitle":"w","url":"u","selectedText":"s","screenContent":"o","clipboard":"c",
             "textBeforeCursor":"t"})",
         {}, decodeAndEncode<DesktopContext>},
        {"user without optionals", R"({"userId":"u1"})", {}, decodeAndEncode<UserInfoResponse>},
        {"user with unknown keys", R"({"userId":"u1","email":"a@b.c","plan":"pro","planStatus":"trial",
             "trialEnd":"not a date","extra":[1]})",
         R"({"userId":"u1","email":"a@b.c","plan":"pro","planStatus":"trial","trialEnd":"not a date"})",
         decodeAndEncode<UserInfoResponse>},
        {"persona", fullPersona, {}, decodeAndEncode<PersonaResponse>},
        {"persona dates with offsets come back in UTC",
         QByteArray(fullPersona).replace("2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00").replace(R"("disabledAt":"2024-06-01T00:00:00Z",)", R"("disabledAt":null,)"),
         QByteArray(fullPersona).replace(R"("disabledAt":"2024-06-01T00:00:00Z",)", ""), decodeAndEncode<PersonaResponse>},
        {"persona list", "[" + fullPersona + "," + QByteArray(fullPersona).replace("\"p1\"", "\"p2\"") + "]", {},
         decodeAndEncodePersonas},
        {"knowledge card", card, {}, decodeAndEncode<KnowledgeCardResponse>},
        {"knowledge card list", "[" + card + "]", {}, decodeAndEncodeCards},
        {"stream chunk", R"({"done":false,"content":"piece","error":"e"})", {}, decodeAndEncode<SSEStreamChunk>},
        {"final stream chunk", R"({"done":true})", {}, decodeAndEncode<SSEStreamChunk>},
        {"progress", R"({"partial":"hel","progress":0.5})", {}, decodeAndEncode<DictationTranscriptionProgressPayload>},
        {"progress without fraction", R"({"partial":"hel"})", {}, decodeAndEncode<DictationTranscriptionProgressPayload>},
        {"final transcript", R"({"text":"hello","duration_seconds":2.5})", {},
         decodeAndEncode<DictationTranscriptionCompletePayload>},
        {"stream end", R"({"latency_ms":840})", {}, decodeAndEncode<DictationStreamEndPayload>},
        {"error payload", R"({"code":"LLM_TIMEOUT","message":"slow","recoverable":false})", {},
         decodeAndEncode<DictationErrorPayload>},
        {"unknown error code is written as UNKNOWN", R"({"code":"llm_timeout","message":"m","recoverable":true})",
         R"({"code":"UNKNOWN","message":"m","recoverable":true})", decodeAndEncode<DictationErrorPayload>},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // An empty expected means the output should equal the input.
        QJsonObject expected = object(c.expected.isEmpty() ? c.input : c.expected);
        // List inputs become an empty object in object(), so the expected value is rebuilt as the
        // input array under "list". The "{}" desktop-context case is also empty but does not start
        // with '[', so it stays empty.
        if (expected.isEmpty() && c.input.startsWith('['))
            expected = {{QStringLiteral("list"), QJsonDocument::fromJson(c.input).array()}};
        // QJsonObject equality ignores key order and compares numbers as doubles.
        EXPECT_EQ(c.roundTrip(c.input), expected);
    }
}

// A query with only prompt set still writes personaId, from its default. keys() comes back sorted,
// so exactly personaId and prompt are expected, in that order.
TEST(ServiceTypesJsonTest, MinimalQueryHasExactlyItsRequiredKeys)
{
    WritingSessionQueryRequest query;
    query.prompt = QStringLiteral("hello");
    EXPECT_EQ(QJsonDocument::fromJson(query.toJson()).object().keys(),
              (QStringList{QStringLiteral("personaId"), QStringLiteral("prompt")}));
    // Compared as bytes: a context with nothing set writes exactly "{}".
    EXPECT_EQ(DesktopContext().toJson(), "{}");

    // JSON has no NaN: writing one is a failure, never a silent null.
    query.temperature = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(query.toJson(), std::domain_error);
}

// Every case must throw DecodingError, and keyPath names the field that failed. List decoders
// prefix the path with "$" and the element index. A nested field is joined with a dot. A document
// that is not JSON, or not a list where one is needed, reports "$".
TEST(ServiceTypesJsonTest, StrictDecodingFailures)
{
    struct Case
    {
        const char *label;
        QByteArray json;
        std::function<void(const QByteArray &)> decode;
        QString keyPath;
    };
    // The lambdas discard the decoded value. Some decode straight from bytes, while others first
    // parse with JsonReader::parse.
    const auto persona = [](const QByteArray &json) { PersonaResponse::fromJson(JsonReader::parse(json)); };
    const auto personas = [](const QByteArray &json) { PersonaResponse::listFromJson(json); };
    const auto cards = [](const QByteArray &json) { KnowledgeCardResponse::listFromJson(json); };
    const auto user = [](const QByteArray &json) { UserInfoResponse::fromJson(json); };
    const auto chunk = [](const QByteArray &json) { SSEStreamChunk::fromJson(json); };
    const auto query = [](const QByteArray &json) { WritingSessionQueryRequest::fromJson(json); };
    const auto progress = [](const QByteArray &json) { DictationTranscriptionProgressPayload::fromJson(JsonReader::parse(json)); };
    const auto complete = [](const QByteArray &json) { DictationTranscriptionCompletePayload::fromJson(JsonReader::parse(json)); };
    const auto streamEnd = [](const QByteArray &json) { DictationStreamEndPayload::fromJson(JsonReader::parse(json)); };
    const auto error = [](const QByteArray &json) { DictationErrorPayload::fromJson(JsonReader::parse(json)); };

    // Removes the key together with its comma, so the result stays valid JSON. It is reused below
    // as the second element of a list.
    const QByteArray withoutEnabled = QByteArray(fullPersona).replace(R"("isEnabled":true,)", "");
    // No types are coerced: "true" as text, a number for a date, and 12.5 for whole milliseconds
    // all fail. A bad entry in knowledgeCardIds reports the array's key, not an element index.
    const Case cases[] = {
        {"persona without isEnabled", withoutEnabled, persona, QStringLiteral("isEnabled")},
        {"persona with isEnabled as text", QByteArray(fullPersona).replace(R"("isEnabled":true)", R"("isEnabled":"true")"),
         persona, QStringLiteral("isEnabled")},
        {"persona with a null required text", QByteArray(fullPersona).replace(R"("name":"Ada")", R"("name":null)"), persona,
         QStringLiteral("name")},
        {"persona with a date as number", QByteArray(fullPersona).replace(R"("2024-05-01T10:00:00Z")", "1714557600"),
         persona, QStringLiteral("lastUsedAt")},
        {"one bad persona fails the list", "[" + fullPersona + "," + withoutEnabled + "]", personas,
         QStringLiteral("$[1].isEnabled")},
        {"list element that is not an object", "[" + fullPersona + ",7]", personas, QStringLiteral("$[1]")},
        {"persona list that is an object", fullPersona, personas, QStringLiteral("$")},
        {"card with an unreadable date", QByteArray("[") + QByteArray(card).replace("2024-05-02T10:00:00Z", "2024-05-02") + "]",
         cards, QStringLiteral("$[0].updatedAt")},
        {"card with a wrongly typed optional date", QByteArray("[") + QByteArray(card).replace(R"("isEnabled":false)", R"("isEnabled":false,"disabledAt":true)") + "]",
         cards, QStringLiteral("$[0].disabledAt")},
        {"user without userId", R"({"email":"a@b.c"})", user, QStringLiteral("userId")},
        {"user with a number for an optional text", R"({"userId":"u","plan":3})", user, QStringLiteral("plan")},
        {"chunk without done", R"({"content":"x"})", chunk, QStringLiteral("done")},
        {"chunk with numeric content", R"({"done":false,"content":1})", chunk, QStringLiteral("content")},
        {"query without prompt", R"({"personaId":"p"})", query, QStringLiteral("prompt")},
        {"query with a number among card ids", R"({"personaId":"p","prompt":"x","knowledgeCardIds":["a",1]})", query,
         QStringLiteral("knowledgeCardIds")},
        {"query with a mistyped desktop field", R"({"personaId":"p","prompt":"x","desktopContext":{"app":1}})", query,
         QStringLiteral("desktopContext.app")},
        {"progress without partial", R"({"progress":0.5})", progress, QStringLiteral("partial")},
        {"progress as text", R"({"partial":"a","progress":"half"})", progress, QStringLiteral("progress")},
        {"final transcript without duration", R"({"text":"a"})", complete, QStringLiteral("duration_seconds")},
        {"latency that is not whole", R"({"latency_ms":12.5})", streamEnd, QStringLiteral("latency_ms")},
        {"latency as text", R"({"latency_ms":"12"})", streamEnd, QStringLiteral("latency_ms")},
        {"error code as number", R"({"code":500,"message":"m","recoverable":true})", error, QStringLiteral("code")},
        {"error without recoverable", R"({"code":"UNKNOWN","message":"m"})", error, QStringLiteral("recoverable")},
        {"not JSON", "{\"userId\":", user, QStringLiteral("$")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A decode that returns normally is recorded as a failure. An exception of another type
        // escapes and fails the test.
        try {
            c.decode(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError &e) {
            // The description is printed only when the path does not match.
            EXPECT_EQ(e.keyPath(), c.keyPath) << e.description().toStdString();
        }
    }
}

// Accepts only YYYY-MM-DDThh:mm:ss with an optional fraction of at least one digit, then 'Z' or
// ±hh:mm. Results are in UTC. Example: 10:00+02:00 gives 08:00, and 10:00-05:30 gives 15:30. ".1"
// becomes 100 ms and ".123456" becomes 123 ms. Lowercase letters, a space separator, missing
// seconds, a compact or hour-only offset, Feb 30, hour 24, leading whitespace and non-ASCII digits
// are all rejected.
TEST(ServiceTypesJsonTest, ServiceDateRule)
{
    // Builds a UTC time on the fixed date 2024-05-01 used by every accepted case.
    const auto utc = [](int h, int m, int s, int ms) { return QDateTime(QDate(2024, 5, 1), QTime(h, m, s, ms), Qt::UTC); };
    struct Case
    {
        const char *text;
        std::optional<QDateTime> expected;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", utc(10, 0, 0, 0)},
        {"2024-05-01T10:00:00.250+02:00", utc(8, 0, 0, 250)},
        {"2024-05-01T10:00:00-05:30", utc(15, 30, 0, 0)},
        {"2024-05-01T10:00:00.1Z", utc(10, 0, 0, 100)},
        {"2024-05-01T10:00:00.123456Z", utc(10, 0, 0, 123)},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T10:00Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-05-01t10:00:00z", std::nullopt},
        {"2024-05-01T10:00:00+0200", std::nullopt},
        {"2024-05-01T10:00:00+02", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-02-30T10:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"20240501T100000Z", std::nullopt},
        {" 2024-05-01T10:00:00Z", std::nullopt},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01T10:00:00Z", std::nullopt}, // Arabic-Indic digits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // fromUtf8 turns the raw bytes into text, so the case with non-ASCII digits reaches the
        // parser as characters.
        EXPECT_EQ(parseISO8601Date(QString::fromUtf8(c.text)), c.expected);
    }

    // In a document, a date that doesn't follow the rule fails with the service's wording.
    try {
        // The replacement hits lastUsedAt only, leaving a date without a time.
        PersonaResponse::listFromJson("[" + QByteArray(fullPersona).replace("2024-05-01T10:00:00Z", "2024-05-01") + "]");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError &e) {
        // reason() gives the service's exact wording, including the rejected text.
        EXPECT_EQ(e.reason(), QStringLiteral("Cannot decode date string: 2024-05-01"));
    }
}

// Equality and qHash use only the id. Changing name or isEnabled keeps two personas equal and
// their hashes the same; changing personaId makes them differ.
TEST(ServiceTypesTest, PersonasAndCardsAreIdentifiedByIdAlone)
{
    PersonaResponse a = PersonaResponse::fromJson(JsonReader::parse(fullPersona));
    PersonaResponse b = a;
    b.name = QStringLiteral("Someone else");
    b.isEnabled = false;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // The two equal personas collapse to one entry in a QSet.
    EXPECT_EQ((QSet<PersonaResponse>{a, b}).size(), 1);
    b.personaId = QStringLiteral("p2");
    EXPECT_NE(a, b);

    KnowledgeCardResponse first = KnowledgeCardResponse::fromJson(JsonReader::parse(card));
    KnowledgeCardResponse second = first;
    second.instructions = QStringLiteral("other");
    EXPECT_EQ(first, second);
    EXPECT_EQ(qHash(first), qHash(second));
    // id() returns the knowledgeCardId field.
    EXPECT_EQ(first.id(), QStringLiteral("k1"));
}

// Decoding a code in a document is lenient: only an exact upper-case name maps to its code.
// Lowercase text, an unrecognised name or an empty string all give unknown rather than an error.
TEST(ServiceTypesTest, ErrorCodesReadLeniently)
{
    struct Case
    {
        QString raw;
        DictationErrorCode expected;
    };
    const Case cases[] = {
        {QStringLiteral("LLM_TIMEOUT"), DictationErrorCode::llmTimeout},
        {QStringLiteral("AUDIO_TOO_LONG"), DictationErrorCode::audioTooLong},
        {QStringLiteral("llm_timeout"), DictationErrorCode::unknown},
        {QStringLiteral("RATE_LIMITED"), DictationErrorCode::unknown},
        {QString(), DictationErrorCode::unknown},
    };
    for (const Case &c : cases) {
        const QJsonObject json{{QStringLiteral("code"), c.raw}};
        EXPECT_EQ(decodeDictationErrorCode(JsonReader(json), QStringLiteral("code")), c.expected) << c.raw.toStdString();
    }
    // Construction from a raw value gives no code for an unmatched text.
    EXPECT_EQ(fromRaw<DictationErrorCode>(QStringLiteral("llm_timeout")), std::nullopt);
    // toRaw and fromRaw round-trip every code, and the set is fixed at 8 codes.
    for (const DictationErrorCode code : allCases<DictationErrorCode>())
        EXPECT_EQ(fromRaw<DictationErrorCode>(toRaw(code)), code);
    EXPECT_EQ(allCases<DictationErrorCode>().size(), 8);

    const CombinedDictationError error(DictationErrorCode::serverError, QStringLiteral("WebSocket disconnected: x"), true);
    EXPECT_EQ(error.code(), DictationErrorCode::serverError);
    EXPECT_TRUE(error.isRecoverable());
    // what() joins the raw code and the message with ": ".
    EXPECT_STREQ(error.what(), "SERVER_ERROR: WebSocket disconnected: x");
}

} // namespace
} // namespace quill
