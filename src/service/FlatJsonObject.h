// A JSON object whose members are plain values (texts, numbers, booleans, null), read straight
// from its text: the event-stream payloads, one per line, without building a document.
// Anything less plain is left to the full JSON parser.
#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>
#include <QVarLengthArray>

#include <optional>

namespace quill {

class FlatJsonObject
{
public:
    enum class Type { null, boolean, number, string };

    struct Member
    {
        QByteArrayView key; // refers to the parsed text
        Type type = Type::null;
        bool boolean = false;
        double number = 0;
        QString string;
        // A text's bytes between its quotes, escapes as written; refers to the parsed text.
        QByteArrayView encoded;
    };

    enum class Texts {
        utf8, // the whole text is UTF-8
        anyBytes, // texts may hold bytes that aren't UTF-8, each read as U+FFFD
    };

    // The object, when the text is UTF-8 JSON of one such object. Nothing when it isn't,
    // and also for what this reader leaves to the full parser although it may be valid: nested
    // objects or arrays, escapes in keys, a key given twice, numbers with an exponent or more
    // than 15 digits. With Texts::anyBytes the values of texts may also hold bytes that aren't
    // UTF-8 (a character cut between two messages of a stream); keys may not. The text must
    // outlive the object.
    static std::optional<FlatJsonObject> parse(QByteArrayView json, Texts texts = Texts::utf8);

    // The text of a JSON string's bytes between its quotes (Member::encoded, or several of them
    // joined), read as the full parser reads it: bytes that aren't UTF-8 as U+FFFD, an escaped
    // surrogate without its other half alone, an unknown escape of an ASCII character as that
    // character, control characters as they are; nothing when it is no such text.
    static std::optional<QString> decodeText(QByteArrayView encoded);

    // For an object that this reader leaves to the full parser: the bytes between the quotes of
    // the text under key at its top level, as Member::encoded gives them, whatever else the
    // object holds (nested values, escaped keys, any numbers); nothing when the key holds no
    // text there. Of a key given twice, the last counts, as with the full parser. The structure
    // is not checked: only for a text that the full parser accepted, with texts that may hold
    // any bytes.
    static std::optional<QByteArrayView> encodedTopLevelText(QByteArrayView json, QLatin1StringView key);

    const QVarLengthArray<Member, 6> &members() const { return m_members; }

    // Reading as JsonReader does: null counts as absent, another type fails. Each returns false
    // on failure; a required value that is absent fails too.
    bool has(QLatin1StringView key) const;
    // Member::encoded of a text; empty when the key is absent or holds no text.
    QByteArrayView encodedText(QLatin1StringView key) const;
    bool readString(QLatin1StringView key, QString &value) const;
    bool readOptionalString(QLatin1StringView key, std::optional<QString> &value) const;
    bool readBool(QLatin1StringView key, bool &value) const;
    bool readNumber(QLatin1StringView key, double &value) const;
    bool readOptionalNumber(QLatin1StringView key, std::optional<double> &value) const;
    // A whole number of at most 2^53.
    bool readInteger(QLatin1StringView key, qint64 &value) const;

private:
    const Member *find(QLatin1StringView key) const; // present and not null

    QVarLengthArray<Member, 6> m_members;
};

} // namespace quill
