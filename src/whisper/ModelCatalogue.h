// The published model files the application can fetch: where each lives and its SHA-256.
// The build's fetch of the shipped tiny model (scripts/fetch-shipped-model.sh) repeats the
// tiny entry; a test keeps the two the same.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace whisper {

struct CatalogueModel
{
    std::string_view variant; // "tiny.en"
    std::string_view url;
    std::string_view sha256; // lower-case hex
    int64_t size = 0; // bytes; 0 when not recorded
};

std::span<const CatalogueModel> modelCatalogue();
// By variant, with or without the "openai_whisper-" prefix of the model folders; null when unknown.
const CatalogueModel *findCatalogueModel(std::string_view variant);

} // namespace whisper
