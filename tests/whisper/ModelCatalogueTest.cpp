/*
 * Checks the built-in model catalogue. It must hold five entries, each with an https source ending
 * in /ggml-<variant>.bin and a 64-digit lowercase hex SHA-256, and each found again by its
 * prefixed folder name. The fetch script must name the same source and digest as the tiny.en
 * entry.
 */
#include "whisper/ModelCatalogue.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace whisper;

TEST(ModelCatalogue, findsVariantsByNameOrFolderName)
{
    ASSERT_EQ(modelCatalogue().size(), 5u);
    for (const CatalogueModel &model : modelCatalogue()) {
        SCOPED_TRACE(model.variant);
        EXPECT_TRUE(model.url.starts_with("https://"));
        EXPECT_TRUE(model.url.ends_with("/ggml-" + std::string(model.variant) + ".bin"));
        EXPECT_EQ(model.sha256.size(), 64u);
        EXPECT_EQ(model.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
        // The lookup takes the variant after the "openai_whisper-" prefix and returns the
        // catalogue's own entry, not a copy.
        EXPECT_EQ(findCatalogueModel("openai_whisper-" + std::string(model.variant)), &model);
    }
    EXPECT_EQ(findCatalogueModel("tiny.en")->size, 77'704'715);
    // The prefix on a variant the catalogue lacks finds nothing, and neither does an empty name.
    EXPECT_EQ(findCatalogueModel("openai_whisper-tiny"), nullptr);
    EXPECT_EQ(findCatalogueModel(""), nullptr);
}

TEST(ModelCatalogue, theBuildFetchesTheSameTinyModel)
{
    QFile script(QStringLiteral(QUILL_SOURCE_DIR "/scripts/fetch-shipped-model.sh"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QByteArray text = script.readAll();
    const CatalogueModel *tiny = findCatalogueModel("tiny.en");
    ASSERT_NE(tiny, nullptr);
    // The script must hold the same quoted url and sha256 assignments, so the build and the
    // catalogue fetch one and the same file.
    EXPECT_TRUE(text.contains("url=\"" + QByteArray(tiny->url.data(), qsizetype(tiny->url.size())) + '"'));
    EXPECT_TRUE(text.contains("sha256=\"" + QByteArray(tiny->sha256.data(), qsizetype(tiny->sha256.size())) + '"'));
}
