#pragma once
// The embedded front-end: the tables that the build generates from frontend/dist and the
// asset provider that serves them. Every stored file is one Brotli stream inside one blob,
// except fonts, which are stored as they are.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/shell/asset_protocol.hpp"

namespace tarvex::app {

enum class AssetEncoding : std::uint8_t { Brotli, Identity };

struct EmbeddedAssetEntry {
    std::string_view key;
    std::uint64_t offset = 0; // into the blob
    std::uint64_t length = 0; // of the stored bytes
    AssetEncoding encoding = AssetEncoding::Brotli;
    // The MIME type decided when the asset was embedded; empty: decided when it is served.
    std::string_view content_type;
};

struct EmbeddedHashSource {
    shell::HashSourceKind kind = shell::HashSourceKind::Script;
    std::string_view text;
};

struct EmbeddedPageHashes {
    std::string_view page;
    std::span<EmbeddedHashSource const> sources;
};

struct EmbeddedAssetTables {
    std::span<EmbeddedAssetEntry const> entries; // sorted by key, byte order
    std::span<std::uint8_t const> blob;
    std::span<std::string_view const> script_hashes; // apply to every page
    std::span<EmbeddedPageHashes const> pages;       // sorted by page key
};

// The tables generated from frontend/dist when the program was built.
[[nodiscard]] EmbeddedAssetTables compiled_asset_tables();

// Serves the tables: lookups are binary searches over the sorted keys, and every get
// decompresses its stream afresh (or copies an entry stored as it is). Immutable, so any
// thread may read it.
class EmbeddedAssetProvider final : public shell::AssetProvider {
public:
    // `blob_in_program_image`: the blob is the program's own read-only data, whose pages this
    // process may let go of once an entry is read out of them.
    explicit EmbeddedAssetProvider(EmbeddedAssetTables tables, bool blob_in_program_image = false)
        : tables_(tables), blob_in_program_image_(blob_in_program_image)
    {
    }

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
    [[nodiscard]] std::optional<std::string_view> stored_content_type(std::string_view key) const override;
    [[nodiscard]] std::vector<shell::HashSource> hash_sources(std::string_view page_key) const override;
    void iterate(std::function<void(std::string_view key, std::span<std::uint8_t const> stored)> const& visit) const override;

private:
    EmbeddedAssetTables tables_;
    bool blob_in_program_image_ = false;
};

[[nodiscard]] std::shared_ptr<shell::AssetProvider const> make_embedded_asset_provider();

// Decompresses one Brotli stream; none when it is damaged or truncated.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<std::uint8_t const> stored);

} // namespace tarvex::app
