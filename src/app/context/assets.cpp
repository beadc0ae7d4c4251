/*
 * Serves front-end files out of one blob through sorted tables. A lookup finds the entry by binary
 * search, checks its range against the blob, then copies or decompresses the bytes into a new
 * vector owned by the caller. When the blob is part of the program image, the pages just read are
 * given back to the kernel afterwards. Nothing in the provider changes, so calls need no order or
 * lock.
 */
#include "app/context/assets.hpp"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/scope_guard.hpp"

namespace tarvex::app {

namespace {

// Decompression streams through fixed buffers, whatever the asset's size.
constexpr std::size_t brotli_chunk_bytes = 4 * 1024;

// Unmaps the whole pages inside `bytes`, which lie in the program's read-only image: the kernel
// keeps them in its page cache and maps them again on the next read, and the process does not
// hold a second, idle copy of a 16 MB font it has handed to the web view.
void release_image_pages(std::span<std::uint8_t const> bytes)
{
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const start = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Rounds the start up and the end down, so pages shared with neighbouring entries are kept.
    // With 4096-byte pages, a start of 5000 and a size of 10000, begin is 8192 and end is 12288:
    // one page is released.
    auto const begin = (start + page - 1) & ~(page - 1);
    auto const end = (start + bytes.size()) & ~(page - 1);
    // An entry inside one page can give an end below begin, and the unsigned difference would then
    // wrap to a huge length.
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

EmbeddedAssetEntry const* find_entry(std::span<EmbeddedAssetEntry const> entries, std::string_view key)
{
    // lower_bound gives the first key not less than the wanted one, so a missing key lands on its
    // successor; hence the equality test. Unsorted entries would make existing keys unfindable.
    auto const found = std::ranges::lower_bound(entries, key, {}, &EmbeddedAssetEntry::key);
    return found == entries.end() || found->key != key ? nullptr : &*found;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<std::uint8_t const> stored)
{
    auto* decoder = ::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder)
        return std::nullopt;
    ScopeGuard destroy([&] { ::BrotliDecoderDestroyInstance(decoder); });

    std::vector<std::uint8_t> result;
    // Only a first guess, as the result usually grows beyond the compressed size.
    result.reserve(stored.size());
    std::array<std::uint8_t, brotli_chunk_bytes> input{};
    std::array<std::uint8_t, brotli_chunk_bytes> output{};
    std::size_t consumed = 0;
    std::size_t available_in = 0;
    std::uint8_t const* next_in = input.data();

    for (;;) {
        // Refills only once the decoder has used up the last chunk; next_in and available_in carry
        // over between rounds, so unread input is not overwritten.
        if (available_in == 0 && consumed < stored.size()) {
            available_in = std::min(brotli_chunk_bytes, stored.size() - consumed);
            std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(consumed), available_in, input.begin());
            consumed += available_in;
            next_in = input.data();
        }
        std::size_t available_out = output.size();
        std::uint8_t* next_out = output.data();
        auto const state = ::BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        // next_out has moved past the last byte written, so exactly this round's output is added,
        // even before a result that ends the loop.
        result.insert(result.end(), output.data(), next_out);
        switch (state) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what was stored.
            if (available_in != 0 || consumed != stored.size())
                return std::nullopt;
            return result;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == stored.size())
                return std::nullopt; // truncated
            break;
        // The output buffer is emptied by now, so the next round simply goes on, often with input
        // left over.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetProvider::get(std::string_view key) const
{
    auto const* found = find_entry(tables_.entries, key);
    if (!found)
        return std::nullopt;
    // Subtracting after the first test avoids the overflow that offset + length could have. For a
    // blob of 100 bytes, offset 90 and length 20 fail because 20 > 10.
    if (found->offset > tables_.blob.size() || found->length > tables_.blob.size() - found->offset)
        return std::nullopt;
    auto const stored = tables_.blob.subspan(found->offset, found->length);
    auto bytes = found->encoding == AssetEncoding::Identity
                     ? std::optional<std::vector<std::uint8_t>>(std::in_place, stored.begin(), stored.end())
                     : decompress_brotli(stored);
    // Must come after the bytes are copied or decoded, or reading them would bring the pages
    // straight back in.
    if (blob_in_program_image_)
        release_image_pages(stored);
    return bytes;
}

std::optional<std::string_view> EmbeddedAssetProvider::stored_content_type(std::string_view key) const
{
    auto const* found = find_entry(tables_.entries, key);
    if (!found || found->content_type.empty())
        return std::nullopt;
    return found->content_type;
}

// The hashes shared by all pages come first, then the page's own; an unknown page still gets the
// shared ones.
std::vector<shell::HashSource> EmbeddedAssetProvider::hash_sources(std::string_view page_key) const
{
    std::vector<shell::HashSource> sources;
    for (auto hash : tables_.script_hashes)
        sources.push_back({shell::HashSourceKind::Script, std::string(hash)});
    auto const pages = tables_.pages;
    auto const page = std::ranges::lower_bound(pages, page_key, {}, &EmbeddedPageHashes::page);
    if (page != pages.end() && page->page == page_key)
        for (auto const& source : page->sources)
            sources.push_back({source.kind, std::string(source.text)});
    return sources;
}

void EmbeddedAssetProvider::iterate(
    std::function<void(std::string_view key, std::span<std::uint8_t const> stored)> const& visit) const
{
    for (auto const& entry : tables_.entries) {
        if (entry.offset > tables_.blob.size() || entry.length > tables_.blob.size() - entry.offset)
            continue;
        // Passes the bytes as stored, so Brotli entries arrive still compressed. The span points
        // into the blob.
        visit(entry.key, tables_.blob.subspan(entry.offset, entry.length));
    }
}

std::shared_ptr<shell::AssetProvider const> make_embedded_asset_provider()
{
    // The flag is right only for a blob in the program image; released heap pages would read back
    // as zeros.
    return std::make_shared<EmbeddedAssetProvider const>(compiled_asset_tables(), true);
}

} // namespace tarvex::app
