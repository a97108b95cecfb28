/*
 * Exercises the JSON layer in three parts: the mapping between an enum and its raw strings through
 * its EnumTraits table; JsonReader, where null counts as absent, a wrong type throws a
 * DecodingError that names a dotted or indexed key path, and stored dates are range-checked; and
 * JsonWriter, which leaves absent optionals out and keeps keys in the order they were first set.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

using namespace quill;

namespace {

enum class Color { red, darkBlue };
} // namespace

// The table gives each case its raw string; allCases returns the cases in table order, and the
// array size must equal the number of entries.
template<>
struct quill::EnumTraits<Color>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<Color, std::string_view>, 2> values{{
        {Color::red, "red"},
        {Color::darkBlue, "dark_blue"},
    }};
};

// Matching is exact: no case folding, no trimming, and an empty string matches no case.
TEST(EnumTraits, RawValuesMatchExactly)
{
    EXPECT_EQ(toRaw(Color::darkBlue), QStringLiteral("dark_blue"));
    EXPECT_EQ(fromRaw<Color>(QStringLiteral("dark_blue")), Color::darkBlue);
    EXPECT_EQ(fromRaw<Color>(QStringLiteral("Dark_Blue")), std::nullopt);
    EXPECT_EQ(fromRaw<Color>(QStringLiteral("red ")), std::nullopt);
    EXPECT_EQ(fromRaw<Color>(QString()), std::nullopt);
    EXPECT_EQ(allCases<Color>(), (QList<Color>{Color::red, Color::darkBlue}));
}

TEST(JsonReader, NullCountsAsAbsent)
{
    // has and every opt reader treat null like a missing key, while the required string reader
    // throws.
    const auto json = JsonReader::parse(R"({"s": null, "b": null, "l": null, "e": null})");
    EXPECT_FALSE(json.has(QStringLiteral("s")));
    EXPECT_EQ(json.optString(QStringLiteral("s")), std::nullopt);
    EXPECT_EQ(json.optBool(QStringLiteral("b")), std::nullopt);
    EXPECT_EQ(json.optStringList(QStringLiteral("l")), std::nullopt);
    EXPECT_EQ(json.optEnum<Color>(QStringLiteral("e")), std::nullopt);
    EXPECT_THROW(json.string(QStringLiteral("s")), DecodingError);
}

TEST(JsonReader, WrongTypesFailNamingTheKey)
{
    struct Case
    {
        const char *json;
        std::function<void(const JsonReader &)> read;
        const char *keyPath;
    };
    // An error inside a string list names the list itself, as "k", not the element; inside a map
    // of string lists it names the map's key, as "k.a"; a reader from objectAt prefixes its
    // parent, as "o.inner". A null element is an error here, not absent.
    const QList<Case> cases = {
        {R"({"k": 1})", [](const JsonReader &j) { j.optString(QStringLiteral("k")); }, "k"},
        {R"({"k": "true"})", [](const JsonReader &j) { j.optBool(QStringLiteral("k")); }, "k"},
        {R"({"k": 1.5})", [](const JsonReader &j) { j.optInt(QStringLiteral("k")); }, "k"},
        {R"({"k": "1"})", [](const JsonReader &j) { j.optDouble(QStringLiteral("k")); }, "k"},
        {R"({"k": ["a", 1]})", [](const JsonReader &j) { j.optStringList(QStringLiteral("k")); }, "k"},
        {R"({"k": ["a", null]})", [](const JsonReader &j) { j.optStringList(QStringLiteral("k")); }, "k"},
        {R"({"k": "blue"})", [](const JsonReader &j) { j.optEnum<Color>(QStringLiteral("k")); }, "k"},
        {R"({"k": {"a": "x"}})", [](const JsonReader &j) { j.optStringListMap(QStringLiteral("k")); }, "k.a"},
        {R"({"k": {"a": null}})", [](const JsonReader &j) { j.optStringListMap(QStringLiteral("k")); }, "k.a"},
        {R"({"o": {"inner": 3}})",
         [](const JsonReader &j) { j.objectAt(QStringLiteral("o")).optString(QStringLiteral("inner")); },
         "o.inner"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            c.read(JsonReader::parse(c.json));
            // Reached only if the read returned without throwing.
            ADD_FAILURE() << "expected a DecodingError";
        } catch (const DecodingError &error) {
            EXPECT_EQ(error.keyPath(), QString::fromUtf8(c.keyPath));
        }
    }
}

TEST(JsonReader, RejectsDocumentsThatAreNotObjects)
{
    // Empty text, an array, a bare string, a truncated object, a trailing comma and a bare null
    // all throw.
    for (const char *text : {"", "[]", "\"x\"", "{", "{\"a\":1,}", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonReader::parse(text), DecodingError);
    }
}

TEST(JsonReader, IgnoresUnknownKeysAndDecodesObjectLists)
{
    const auto json = JsonReader::parse(R"({"items": [{"n": 1}, {"n": 2, "x": true}], "other": 5})");
    // The extra keys "x" and "other" are skipped without error.
    const auto numbers = json.objectList<qint64>(QStringLiteral("items"),
                                                 [](const JsonReader &j) { return j.integer(QStringLiteral("n")); });
    EXPECT_EQ(numbers, (QList<qint64>{1, 2}));

    const auto bad = JsonReader::parse(R"({"items": [{"n": 1}, 7]})");
    try {
        bad.objectList<qint64>(QStringLiteral("items"), [](const JsonReader &j) { return j.integer(QStringLiteral("n")); });
        ADD_FAILURE() << "expected a DecodingError";
    } catch (const DecodingError &error) {
        // A list element that is not an object is named by its index.
        EXPECT_EQ(error.keyPath(), QStringLiteral("items[1]"));
    }
}

TEST(JsonWriter, LeavesAbsentOptionalsOut)
{
    JsonWriter w;
    // An empty string is present and written; absent optionals leave no key at all, and the enum
    // is written as its raw value.
    w.set(QStringLiteral("present"), std::optional<QString>(QStringLiteral("")))
        .set(QStringLiteral("absent"), std::optional<QString>())
        .set(QStringLiteral("color"), Color::darkBlue)
        .set(QStringLiteral("maybeColor"), std::optional<Color>());
    EXPECT_EQ(w.toJson(), QByteArray(R"({"present":"","color":"dark_blue"})"));
}

TEST(JsonWriter, KeepsTheOrderOfItsSetCallsAtEveryLevel)
{
    JsonWriter inner;
    // The quote and newline are escaped, while é is written as it is.
    inner.set(QStringLiteral("zeta"), 1).set(QStringLiteral("alpha"), QStringLiteral("a\"\n\u00e9"));
    JsonWriter second;
    second.set(QStringLiteral("y"), true).set(QStringLiteral("b"), 0.5);
    JsonWriter w;
    w.set(QStringLiteral("version"), 1)
        .set(QStringLiteral("items"), QList<JsonWriter> {inner, second})
        .set(QStringLiteral("map"), QMap<QString, QStringList> {{QStringLiteral("b"), {QStringLiteral("x")}},
                                                                {QStringLiteral("a"), {}}})
        .set(QStringLiteral("nested"), inner)
        .set(QStringLiteral("big"), qint64(9007199254740992))
        .set(QStringLiteral("array"), QJsonArray {3, QStringLiteral("t")})
        // Setting a key again replaces its value where it stands.
        .set(QStringLiteral("version"), 2);
    const QByteArray expected = R"({"version":2,"items":[{"zeta":1,"alpha":"a\"\né"},{"y":true,"b":0.5}],)"
                                R"("map":{"a":[],"b":["x"]},"nested":{"zeta":1,"alpha":"a\"\né"},)"
                                R"("big":9007199254740992,"array":[3,"t"]})";
    EXPECT_EQ(w.toJson(), expected);
    // The same document to any reader.
    EXPECT_EQ(w.object(), QJsonDocument::fromJson(expected).object());
    // A writer with nothing set gives an empty object.
    EXPECT_EQ(JsonWriter().toJson(), QByteArray("{}"));
}

TEST(JsonReader, StoredDatesOutsideTheYears1970To3000DoNotDecode)
{
    // Stored numbers are seconds from 2001-01-01 UTC: 978,307,200 seconds back is 1970-01-01 and a
    // millisecond earlier fails; 31,556,908,799 is the last second of 3000 and one more fails, as
    // do values far out of range.
    const std::pair<const char *, std::optional<QDateTime>> cases[] = {
        {"0", QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)},
        {"-978307200", QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)},
        {"-978307200.001", std::nullopt},
        {"31556908799", QDateTime(QDate(3000, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"31556908800", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
    };
    for (const auto &[number, expected] : cases) {
        SCOPED_TRACE(number);
        const JsonReader json = JsonReader::parse(QByteArray(R"({"at":)") + number + "}");
        if (expected) {
            EXPECT_EQ(json.absoluteTime(QStringLiteral("at")), *expected);
            continue;
        }
        try {
            json.absoluteTime(QStringLiteral("at"));
            ADD_FAILURE() << "expected a DecodingError";
        } catch (const DecodingError &error) {
            // A rejected date names its key.
            EXPECT_EQ(error.keyPath(), QStringLiteral("at"));
        }
    }
}
