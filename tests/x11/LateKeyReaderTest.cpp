// Typed text whose characters need spare keycodes, into a client that reads its keys seconds late
// (helpers/SlowKeyReader.cpp: Xlib looks a key up only when the client gets to it, with the map as
// it is then). Whatever arrives is exactly the text, or the typing fails and says how much of it
// went in, and exactly that arrives; the spares come back empty once read.
#include "TypingReceivers.h"

#include <X11/Xlib.h>

namespace quill::test {
namespace {

// Greek and Cyrillic, which no key of the US layout types: more distinct letters than the server
// has spare keycodes, so that spares must be mapped anew while the reader is behind.
const QString manyLetters = QStringLiteral("Καλημέρα κόσμε, Привет мир: ζωή и жизнь, ψυχή щука ёж.");
// Fewer distinct ones than there are spares: one run, its spares emptied under the reader.
const QString fewLetters = QStringLiteral("Καλημέρα, ψυχή μου: όλα καλά.");

struct LateReaderCase
{
    const char *name;
    bool answersPings;
    int millisecondsPerKey;
    const QString *text;
    // How long the typing waits for the reader's word (0: the product's own).
    std::chrono::milliseconds readWait;
    bool typedWhole;
};

class LateKeyReaderTest : public TypingFixture, public ::testing::WithParamInterface<LateReaderCase>
{
};

TEST_P(LateKeyReaderTest, WhatArrivesIsExactlyWhatTheTypingSaysWentIn)
{
    const LateReaderCase &row = GetParam();
    const QString &text = *row.text;
    ASSERT_LE(spareKeycodeCount(connection.display()), 30) << "the text must outnumber the spares";
    const QByteArray before = keyboardMapText();
    ASSERT_FALSE(before.isEmpty());

    OtherField reader;
    QStringList arguments {QString::number(row.millisecondsPerKey)};
    if (row.answersPings)
        arguments << QStringLiteral("--ping");
    ASSERT_TRUE(reader.start(QStringLiteral(QUILL_X11_SLOW_KEY_READER), arguments));
    target = workspace.describe(reader.window());
    focusWindow(reader.window());
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));

    if (row.readWait.count() > 0)
        keys.setReadWait(row.readWait);
    ASSERT_TRUE(keys.canType(target, text));
    const KeySender::Typing typing = runTask(keys.typeTextInto(target, text, {}), 180s);
    if (row.typedWhole) {
        EXPECT_EQ(typing.outcome, KeySender::ChordOutcome::posted);
        EXPECT_EQ(typing.typed, text.size());
    } else {
        EXPECT_EQ(typing.outcome, KeySender::ChordOutcome::failed);
        EXPECT_GT(typing.typed, 0);
        EXPECT_LT(typing.typed, text.size());
    }
    const QString went = text.left(typing.typed);
    // Read key by key: once all of it has come, nothing more follows.
    EXPECT_TRUE(waitUntil(
        [&] {
            reader.drain();
            return reader.text() == went;
        },
        120s))
        << qPrintable(reader.text()) << "\nexpected\n"
        << qPrintable(went);
    EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
    EXPECT_FALSE(keys.hasUnreadSpares());
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LateKeyReaderTest,
    ::testing::Values(
        // Answers pings in order with its keys: each run's spares are mapped anew once it has read them.
        LateReaderCase {"PingingReaderBehindManyRuns", true, 60, &manyLetters, std::chrono::milliseconds(0), true},
        // No pings: the run's spares keep their symbols while the reader is seconds behind.
        LateReaderCase {"SilentReaderBehindOneRun", false, 120, &fewLetters, std::chrono::milliseconds(0), true},
        // Too slow for the typing's wait: it stops after the first run and says so.
        LateReaderCase {"PingingReaderPastTheWait", true, 250, &manyLetters, std::chrono::milliseconds(1500), false}),
    [](const ::testing::TestParamInfo<LateReaderCase> &param) { return std::string(param.param.name); });

} // namespace
} // namespace quill::test
