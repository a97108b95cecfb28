/*
 * Reads a one-level JSON object straight from its bytes with a cursor-based Parser, then answers
 * typed lookups from the members it found. parse drives the Parser over the object and returns
 * nothing for anything it does not read itself. Each member it stores holds views into the
 * caller's text, so that text must outlive the result. decodeText and encodedTopLevelText reuse
 * the same Parser, through its lenient mode or its skipping calls, for texts that the full JSON
 * parser accepted but parse declined. The read methods all go through find, which treats a null
 * member as absent.
 */
#include "service/FlatJsonObject.h"

#include <charconv>
#include <cmath>

namespace quill {

namespace {

// A forward-only cursor over a byte range: each call reads or skips from m_position and advances
// it. On false the position is not always restored, so a caller gives up the whole read.
class Parser
{
public:
    enum class Texts {
        strict, // what this reader reads itself
        // Also what the full parser lets through: a surrogate escape without its other half kept
        // alone, any other escaped ASCII character standing for itself, control characters as
        // they are.
        asTheFullParser,
    };

    explicit Parser(QByteArrayView text, Texts texts = Texts::strict)
        : m_position(text.data())
        , m_end(text.data() + text.size())
        , m_texts(texts)
    {
    }

    // Only the four JSON whitespace bytes are skipped; any other byte stops it.
    void skipSpace()
    {
        while (m_position < m_end
               && (*m_position == ' ' || *m_position == '\t' || *m_position == '\n' || *m_position == '\r'))
            ++m_position;
    }

    // Advances past c only when c is the next byte. At the end, or on another byte, the position
    // stays, so callers can try alternatives such as '}' and then ','.
    bool take(char c)
    {
        if (m_position == m_end || *m_position != c)
            return false;
        ++m_position;
        return true;
    }

    bool atEnd() const { return m_position == m_end; }
    const char *position() const { return m_position; }
    char peek() const { return m_position < m_end ? *m_position : '\0'; }

    // A key without escapes, after its opening quote.
    bool key(QByteArrayView &key)
    {
        // A key is kept as a view of its raw bytes, so a backslash or a control byte rejects it
        // rather than being decoded; an unterminated key fails too.
        const char *const start = m_position;
        while (m_position < m_end && *m_position != '"') {
            const auto byte = static_cast<unsigned char>(*m_position);
            if (byte == '\\' || byte < 0x20)
                return false;
            ++m_position;
        }
        if (m_position == m_end)
            return false;
        // The view excludes the closing quote, which is then stepped over.
        key = QByteArrayView(start, m_position - start);
        ++m_position;
        return true;
    }

    // A text value, after its opening quote.
    bool string(QString &value)
    {
        // Unescaped bytes are gathered in runs and converted from UTF-8 one run at a time; a run
        // ends at an escape or at the closing quote. Example: a\nb appends "a", then the newline
        // from escape, then "b" as a new run.
        const char *runStart = m_position;
        while (m_position < m_end) {
            const auto byte = static_cast<unsigned char>(*m_position);
            if (byte == '"') {
                appendRun(value, runStart);
                ++m_position;
                return true;
            }
            // Raw control bytes fail only in strict mode; the lenient mode keeps them in the run.
            if (byte < 0x20 && m_texts == Texts::strict)
                return false;
            if (byte != '\\') {
                ++m_position;
                continue;
            }
            // The run before the backslash is appended first so that characters stay in order.
            appendRun(value, runStart);
            ++m_position;
            if (!escape(value))
                return false;
            runStart = m_position;
        }
        // Reaching the end without a closing quote fails.
        return false;
    }

    // Past a text, after its opening quote, without reading it: any bytes, any escapes.
    bool skipString()
    {
        // The byte after each backslash is skipped unchecked, so an escaped quote never ends the
        // text; a backslash as the last byte fails.
        while (m_position < m_end) {
            const char c = *m_position++;
            if (c == '"')
                return true;
            if (c == '\\') {
                if (m_position == m_end)
                    return false;
                ++m_position;
            }
        }
        return false;
    }

    // Past one value of any kind, nested ones included, without checking it: only for a text
    // that the full parser accepted.
    bool skipValue()
    {
        // depth counts open brackets. The loop runs once for a scalar at depth 0, and otherwise
        // until the brackets close: [1,{"a":2}] goes to depth 1, 2, 1, 0. Bracket kinds are not
        // paired. A comma, colon or closing bracket at depth 0 fails.
        int depth = 0;
        do {
            skipSpace();
            if (atEnd())
                return false;
            switch (*m_position) {
            case '"':
                ++m_position;
                if (!skipString())
                    return false;
                break;
            case '{':
            case '[':
                ++m_position;
                ++depth;
                break;
            case '}':
            case ']':
                if (depth == 0)
                    return false;
                ++m_position;
                --depth;
                break;
            case ',':
            case ':':
                if (depth == 0)
                    return false;
                ++m_position;
                break;
            default:
                // A number or a literal: up to what ends it.
                while (m_position < m_end && !endsToken(*m_position))
                    ++m_position;
                break;
            }
        } while (depth > 0);
        return true;
    }

    // Compares length bytes exactly and leaves what follows to the caller, which fails on trueX
    // when neither '}' nor ',' comes next.
    bool literal(const char *word, qsizetype length)
    {
        if (m_end - m_position < length || QByteArrayView(m_position, length) != QByteArrayView(word, length))
            return false;
        m_position += length;
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)? with at most 15 digits, which a double holds exactly as
    // written, so any correct conversion gives the same value.
    bool number(double &value)
    {
        // start includes a leading minus, so from_chars converts the sign too.
        const char *const start = m_position;
        take('-');
        // digits counts integer and fraction digits together: -12.345 gives 5.
        int digits = 0;
        // A leading 0 ends the integer part. In 012 the number read is 0, and parse then fails on
        // the 1.
        if (take('0')) {
            digits = 1;
        } else {
            if (peek() < '1' || peek() > '9')
                return false;
            while (peek() >= '0' && peek() <= '9') {
                ++m_position;
                ++digits;
            }
        }
        if (take('.')) {
            if (peek() < '0' || peek() > '9')
                return false;
            while (peek() >= '0' && peek() <= '9') {
                ++m_position;
                ++digits;
            }
        }
        // An exponent is refused rather than read, as are 16 digits or more.
        if (digits > 15 || peek() == 'e' || peek() == 'E')
            return false;
        // result.ptr must equal m_position, so from_chars has to stop exactly where this scan
        // stopped.
        const auto result = std::from_chars(start, m_position, value);
        return result.ec == std::errc() && result.ptr == m_position;
    }

private:
    // The bytes that end a number or literal in skipValue: structure, a quote, or whitespace.
    static bool endsToken(char c)
    {
        switch (c) {
        case ',':
        case ':':
        case '{':
        case '}':
        case '[':
        case ']':
        case '"':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            return true;
        default:
            return false;
        }
    }

    // Nothing is appended for an empty run, such as the one between two escapes.
    void appendRun(QString &value, const char *runStart) const
    {
        if (m_position > runStart)
            value += QString::fromUtf8(runStart, m_position - runStart);
    }

    // Needs four bytes left. Each hex digit shifts the unit left by 4, so 00e9 gives 0xE9. A
    // non-hex byte fails after the position has already moved.
    bool hex4(char16_t &unit)
    {
        if (m_end - m_position < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_position++;
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= char16_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= char16_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= char16_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // After the backslash. What only the full parser reads is left to it, unless read as it
    // reads it.
    bool escape(QString &value)
    {
        // A backslash as the last byte fails.
        if (m_position == m_end)
            return false;
        const char c = *m_position++;
        switch (c) {
        case '"':
        case '\\':
        // These three stand for themselves; the letters below map to their control characters.
        case '/':
            value += QLatin1Char(c);
            return true;
        case 'b':
            value += QLatin1Char('\b');
            return true;
        case 'f':
            value += QLatin1Char('\f');
            return true;
        case 'n':
            value += QLatin1Char('\n');
            return true;
        case 'r':
            value += QLatin1Char('\r');
            return true;
        case 't':
            value += QLatin1Char('\t');
            return true;
        case 'u': {
            char16_t unit = 0;
            if (!hex4(unit))
                return false;
            // A low surrogate that comes first is an unpaired half, and only the lenient mode
            // keeps it.
            if (QChar::isLowSurrogate(unit) && m_texts == Texts::strict)
                return false;
            if (QChar::isHighSurrogate(unit)) {
                const char *const afterHigh = m_position;
                char16_t low = 0;
                if (take('\\') && take('u') && hex4(low) && QChar::isLowSurrogate(low)) {
                    value += QChar(unit);
                    value += QChar(low);
                    return true;
                }
                if (m_texts == Texts::strict)
                    return false;
                m_position = afterHigh;
            }
            value += QChar(unit);
            return true;
        }
        default:
            // Unknown escapes fail in strict mode. In lenient mode an ASCII byte stands for itself
            // (\q gives q), and a byte at 0x80 or above fails.
            if (m_texts == Texts::strict || static_cast<unsigned char>(c) >= 0x80)
                return false;
            value += QLatin1Char(c);
            return true;
        }
    }

    // Advances with every read; m_end stays fixed.
    const char *m_position;
    const char *const m_end;
    const Texts m_texts;
};

} // namespace

// Reads the object in one pass: '{', then key, colon, value and ',' or '}' repeatedly, then only
// whitespace to the end. Any deviation returns nothing rather than an error.
std::optional<FlatJsonObject> FlatJsonObject::parse(QByteArrayView json, Texts texts)
{
    // Bytes outside the texts can only be the object's own ASCII, or a key checked below.
    if (texts == Texts::utf8 && !json.isValidUtf8())
        return std::nullopt;
    // The Parser always runs strict. With anyBytes, bytes that aren't UTF-8 are tolerated only
    // inside text values, where the run conversion turns them into U+FFFD.
    Parser parser(json);
    FlatJsonObject object;
    parser.skipSpace();
    if (!parser.take('{'))
        return std::nullopt;
    parser.skipSpace();
    // An empty object {} skips the member loop.
    if (!parser.take('}')) {
        while (true) {
            Member member;
            // key() refuses escapes, so the raw bytes are the key's text.
            if (!parser.take('"') || !parser.key(member.key))
                return std::nullopt;
            if (texts == Texts::anyBytes && !member.key.isValidUtf8())
                return std::nullopt;
            // A linear scan for each key: a key given twice fails, so find never meets duplicates.
            for (const Member &other : std::as_const(object.m_members)) {
                if (other.key == member.key)
                    return std::nullopt;
            }
            parser.skipSpace();
            if (!parser.take(':'))
                return std::nullopt;
            parser.skipSpace();
            // The value kind is chosen by its first byte. Any byte other than a quote, t, f or n
            // goes to number, which fails on what it cannot read, such as { or [.
            switch (parser.peek()) {
            case '"': {
                parser.take('"');
                member.type = Type::string;
                const char *const start = parser.position();
                if (!parser.string(member.string))
                    return std::nullopt;
                // encoded runs from after the opening quote to before the closing one, escapes as
                // written: for "a\nb" it is the four bytes a\nb.
                member.encoded = QByteArrayView(start, parser.position() - 1 - start);
                break;
            }
            case 't':
                member.type = Type::boolean;
                member.boolean = true;
                if (!parser.literal("true", 4))
                    return std::nullopt;
                break;
            case 'f':
                member.type = Type::boolean;
                if (!parser.literal("false", 5))
                    return std::nullopt;
                break;
            // A null member keeps Type::null and its default fields.
            case 'n':
                if (!parser.literal("null", 4))
                    return std::nullopt;
                break;
            default:
                member.type = Type::number;
                if (!parser.number(member.number))
                    return std::nullopt;
                break;
            }
            object.m_members.append(std::move(member));
            parser.skipSpace();
            // After each value, '}' ends the loop and otherwise ',' must follow. A trailing comma
            // then fails at the next key's missing quote.
            if (parser.take('}'))
                break;
            if (!parser.take(','))
                return std::nullopt;
            parser.skipSpace();
        }
    }
    parser.skipSpace();
    // Anything but whitespace after the closing brace fails.
    if (!parser.atEnd())
        return std::nullopt;
    return object;
}

// A linear search by exact key bytes. A member holding null gives nullptr, as an absent key does.
const FlatJsonObject::Member *FlatJsonObject::find(QLatin1StringView key) const
{
    for (const Member &member : m_members) {
        if (member.key == QByteArrayView(key.data(), key.size()))
            return member.type == Type::null ? nullptr : &member;
    }
    return nullptr;
}

bool FlatJsonObject::has(QLatin1StringView key) const { return find(key) != nullptr; }

QByteArrayView FlatJsonObject::encodedText(QLatin1StringView key) const
{
    const Member *member = find(key);
    // The view is empty both when the key is absent and when its value is not a text, so neither
    // can be told apart from an empty string.
    return member && member->type == Type::string ? member->encoded : QByteArrayView();
}

std::optional<QString> FlatJsonObject::decodeText(QByteArrayView encoded)
{
    // The closing quote is appended so that string() finds its end, and atEnd then rejects an
    // unescaped quote inside: a"b stops at the first quote with bytes left, giving nothing.
    QByteArray quoted;
    quoted.reserve(encoded.size() + 1);
    quoted.append(encoded);
    quoted.append('"');
    // Lenient mode accepts lone surrogates, unknown ASCII escapes and raw control bytes.
    Parser parser(quoted, Parser::Texts::asTheFullParser);
    QString text;
    if (!parser.string(text) || !parser.atEnd())
        return std::nullopt;
    return text;
}

std::optional<QByteArrayView> FlatJsonObject::encodedTopLevelText(QByteArrayView json, QLatin1StringView key)
{
    const QByteArrayView wanted(key.data(), key.size());
    Parser parser(json);
    parser.skipSpace();
    if (!parser.take('{'))
        return std::nullopt;
    parser.skipSpace();
    // An empty object holds no key, so nothing is found.
    if (parser.take('}'))
        return std::nullopt;
    // found holds the latest text value under key so far.
    std::optional<QByteArrayView> found;
    while (true) {
        if (!parser.take('"'))
            return std::nullopt;
        const char *const keyStart = parser.position();
        if (!parser.skipString())
            return std::nullopt;
        const QByteArrayView name(keyStart, parser.position() - 1 - keyStart);
        const bool matches = name.contains('\\') ? decodeText(name) == QLatin1StringView(key) : name == wanted;
        parser.skipSpace();
        if (!parser.take(':'))
            return std::nullopt;
        parser.skipSpace();
        // Only text values are recorded; skipString checks no escapes.
        if (parser.take('"')) {
            const char *const start = parser.position();
            if (!parser.skipString())
                return std::nullopt;
            if (matches)
                found = QByteArrayView(start, parser.position() - 1 - start);
        } else {
            if (!parser.skipValue())
                return std::nullopt;
            // The full parser keeps the last of a key given twice.
            if (matches)
                found.reset();
        }
        parser.skipSpace();
        // At the closing brace, the last text value under key is returned, or nothing.
        if (parser.take('}'))
            return found;
        if (!parser.take(','))
            return std::nullopt;
        parser.skipSpace();
    }
}

// An absent or null member resets value and succeeds; a member of another type fails and leaves
// value unchanged.
bool FlatJsonObject::readOptionalString(QLatin1StringView key, std::optional<QString> &value) const
{
    const Member *member = find(key);
    if (!member) {
        value.reset();
        return true;
    }
    if (member->type != Type::string)
        return false;
    value = member->string;
    return true;
}

// Built on readOptionalString: absent, null and non-text members all fail here.
bool FlatJsonObject::readString(QLatin1StringView key, QString &value) const
{
    std::optional<QString> present;
    if (!readOptionalString(key, present) || !present)
        return false;
    value = std::move(*present);
    return true;
}

// Absent, null and non-boolean members all fail, leaving value unchanged.
bool FlatJsonObject::readBool(QLatin1StringView key, bool &value) const
{
    const Member *member = find(key);
    if (!member || member->type != Type::boolean)
        return false;
    value = member->boolean;
    return true;
}

// Same rules as readOptionalString, for numbers.
bool FlatJsonObject::readOptionalNumber(QLatin1StringView key, std::optional<double> &value) const
{
    const Member *member = find(key);
    if (!member) {
        value.reset();
        return true;
    }
    if (member->type != Type::number)
        return false;
    value = member->number;
    return true;
}

bool FlatJsonObject::readNumber(QLatin1StringView key, double &value) const
{
    std::optional<double> present;
    if (!readOptionalNumber(key, present) || !present)
        return false;
    value = *present;
    return true;
}

// Fails on any fraction: 3.0 gives 3, while 3.5 fails.
bool FlatJsonObject::readInteger(QLatin1StringView key, qint64 &value) const
{
    double number = 0;
    if (!readNumber(key, number))
        return false;
    // The numbers read here have at most 15 digits: always finite and within 2^53.
    if (std::trunc(number) != number)
        return false;
    // The cast is exact for the whole numbers that get this far.
    value = static_cast<qint64>(number);
    return true;
}

} // namespace quill
