/*
 * Holds a fixed table of the model variants the application knows, each with its download
 * location, SHA-256 and size in bytes (tiny.en is the only entry with a recorded size; the others
 * carry 0). It looks entries up by variant name. The macro builds each location from the variant
 * by string-literal concatenation and is undefined right after the table.
 */
#include "whisper/ModelCatalogue.h"

#include <array>

namespace whisper {

namespace {

#define QUILL_MODEL_URL(variant) "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-" variant ".bin"

constexpr std::array<CatalogueModel, 5> catalogue {{
    {"tiny.en", QUILL_MODEL_URL("tiny.en"), "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f",
     77'704'715},
    {"base.en", QUILL_MODEL_URL("base.en"), "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", 0},
    {"small.en", QUILL_MODEL_URL("small.en"), "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d", 0},
    {"medium.en", QUILL_MODEL_URL("medium.en"), "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356", 0},
    {"large-v3", QUILL_MODEL_URL("large-v3"), "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 0},
}};

#undef QUILL_MODEL_URL

} // namespace

std::span<const CatalogueModel> modelCatalogue() { return catalogue; }

const CatalogueModel *findCatalogueModel(std::string_view variant)
{
    // A folder name such as "openai_whisper-tiny.en" is cut to "tiny.en" before the lookup; the
    // match is exact and case-sensitive.
    constexpr std::string_view folderPrefix = "openai_whisper-";
    if (variant.starts_with(folderPrefix))
        variant.remove_prefix(folderPrefix.size());
    for (const CatalogueModel &model : catalogue) {
        if (model.variant == variant)
            return &model;
    }
    return nullptr;
}

} // namespace whisper
