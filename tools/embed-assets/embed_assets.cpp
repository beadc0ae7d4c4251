// embed-assets: turns a built front-end folder into the program's embedded asset table.
//
//   embed-assets <front-end folder> <output folder> <depfile> [<asset folder>...]
//
// Each asset folder adds its files under the same keys, except where the front-end has a
// file of that key: the program's own assets (the entry page's font) fill what a front-end
// lacks and never replace what it ships.
// Writes into the output folder:
//   embedded_assets.bin        every file as one Brotli stream, or a font as it is,
//                              concatenated in key order;
//   embedded_assets_blob.S     pulls the blob into the program with .incbin, so a big
//                              front-end costs the compiler nothing;
//   embedded_assets_table.cpp  the sorted key table (offset and length into the blob, and the
//                              MIME type each asset is served with), the script hash sources
//                              and the per-page hash sources.
// An output whose content did not change is left untouched, so an unchanged front-end
// rebuilds nothing. The depfile names every file and folder read, so that adding, removing
// or changing a file runs the tool again.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/shell/asset_type.hpp"

namespace fs = std::filesystem;

namespace {

// Quality 11 costs minutes on a large front-end for a few per cent; 9 keeps builds quick.
constexpr int brotli_quality = 9;

struct Asset {
    std::string key; // "/" + path below the front-end folder
    fs::path file;
    std::string content;
    std::string compressed; // the bytes stored in the blob
    bool as_is = false;     // stored uncompressed
    std::string content_type;
};

struct PageHash {
    std::string page;
    std::vector<std::string> scripts;
};

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the file only when its content differs, keeping timestamps of unchanged outputs.
void write_if_changed(fs::path const& path, std::string_view content)
{
    std::error_code error;
    if (fs::exists(path, error) && fs::file_size(path, error) == content.size() && read_file(path) == content)
        return;
    auto const temporary = fs::path(path).concat(".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

std::string sha256_base64(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    auto const written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

std::string hash_source(std::string_view data) { return "'sha256-" + sha256_base64(data) + "'"; }

std::string compress(std::string_view data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    if (out.empty()) // the bound is 0 only on overflow
        throw std::runtime_error("file too large to compress");
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<std::uint8_t const*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Fonts are stored as they are: the web view needs a font whole before it draws text with it,
// so decoding one would cost every page load that uses it (the entry page's face is 16 MB),
// and WOFF fonts are compressed already.
bool stored_as_is(std::string_view key)
{
    auto const lower = lower_ascii(key);
    for (std::string_view extension : {".otf", ".ttf", ".woff", ".woff2"})
        if (lower.ends_with(extension))
            return true;
    return false;
}

// Inline scripts of a page (no src attribute) that carry no nonce attribute: the page policy
// admits them by hash. Scripts with a nonce are admitted by the nonce the server writes.
std::vector<std::string> inline_script_hashes(std::string_view page)
{
    std::vector<std::string> hashes;
    auto const lower = lower_ascii(page);
    std::size_t at = 0;
    while ((at = lower.find("<script", at)) != std::string::npos) {
        auto const tag_end = lower.find('>', at);
        if (tag_end == std::string::npos)
            break;
        std::string_view const tag = std::string_view(lower).substr(at, tag_end - at);
        auto const close = lower.find("</script", tag_end);
        if (close == std::string::npos)
            break;
        bool const external = tag.find(" src=") != std::string_view::npos;
        bool const nonced = tag.find(" nonce=") != std::string_view::npos;
        if (!external && !nonced)
            hashes.push_back(hash_source(page.substr(tag_end + 1, close - tag_end - 1)));
        at = close;
    }
    return hashes;
}

// A C++ string literal for any bytes; octal escapes cannot swallow a following digit.
std::string cpp_literal(std::string_view bytes)
{
    std::string text = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            text.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            text += escaped;
        }
    }
    return text + "\"";
}

std::string depfile_escape(std::string const& path)
{
    std::string text;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            text.push_back('\\');
        if (c == '$')
            text.push_back('$');
        text.push_back(c);
    }
    return text;
}

void compress_all(std::vector<Asset>& assets)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto worker = [&] {
        for (std::size_t i = next++; i < assets.size(); i = next++) {
            try {
                assets[i].as_is = stored_as_is(assets[i].key);
                auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(assets[i].content.data()),
                                             assets[i].content.size());
                assets[i].content_type = tarvex::shell::asset_content_type(assets[i].key, bytes);
                assets[i].compressed = assets[i].as_is ? assets[i].content : compress(assets[i].content);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                failure = std::current_exception();
            }
        }
    };
    unsigned const count = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back(worker);
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

std::string table_source(std::vector<Asset> const& assets, std::vector<std::string> const& script_hashes,
                         std::vector<PageHash> const& pages)
{
    std::ostringstream out;
    out << "// Generated by embed-assets from the front-end folder. Do not edit.\n"
           "#include \"app/context/assets.hpp\"\n\n"
           "extern \"C\" std::uint8_t const tarvex_embedded_assets_blob[];\n"
           "extern \"C\" std::uint8_t const tarvex_embedded_assets_blob_end[];\n\n"
           "namespace tarvex::app {\n\nnamespace {\n\n";

    std::uint64_t offset = 0;
    if (!assets.empty()) {
        out << "constexpr EmbeddedAssetEntry asset_entries[] = {\n";
        for (auto const& asset : assets) {
            out << "    {" << cpp_literal(asset.key) << ", " << offset << "u, " << asset.compressed.size() << "u, "
                << (asset.as_is ? "AssetEncoding::Identity" : "AssetEncoding::Brotli") << ", "
                << cpp_literal(asset.content_type) << "},\n";
            offset += asset.compressed.size();
        }
        out << "};\n\n";
    }
    if (!script_hashes.empty()) {
        out << "constexpr std::string_view script_hash_sources[] = {\n";
        for (auto const& hash : script_hashes)
            out << "    " << cpp_literal(hash) << ",\n";
        out << "};\n\n";
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].scripts.empty())
            continue;
        out << "constexpr EmbeddedHashSource page_hashes_" << i << "[] = {\n";
        for (auto const& hash : pages[i].scripts)
            out << "    {shell::HashSourceKind::Script, " << cpp_literal(hash) << "},\n";
        out << "};\n\n";
    }
    if (!pages.empty()) {
        out << "constexpr EmbeddedPageHashes page_hash_table[] = {\n";
        for (std::size_t i = 0; i < pages.size(); ++i) {
            out << "    {" << cpp_literal(pages[i].page) << ", ";
            if (pages[i].scripts.empty())
                out << "{}";
            else
                out << "page_hashes_" << i;
            out << "},\n";
        }
        out << "};\n\n";
    }

    out << "} // namespace\n\n"
           "EmbeddedAssetTables compiled_asset_tables()\n{\n"
           "    EmbeddedAssetTables tables;\n";
    if (!assets.empty())
        out << "    tables.entries = asset_entries;\n";
    out << "    tables.blob = std::span<std::uint8_t const>(tarvex_embedded_assets_blob,\n"
           "                                               tarvex_embedded_assets_blob_end);\n";
    if (!script_hashes.empty())
        out << "    tables.script_hashes = script_hash_sources;\n";
    if (!pages.empty())
        out << "    tables.pages = page_hash_table;\n";
    out << "    return tables;\n}\n\n} // namespace tarvex::app\n";
    return out.str();
}

std::string blob_assembly(fs::path const& blob, std::string const& digest)
{
    std::ostringstream out;
    out << "// Generated by embed-assets. Do not edit.\n"
           // The digest makes the preprocessed text change with the blob: compiler caches
           // hash that text, not the file that .incbin reads.
           "    .ident \"tarvex embedded assets sha256 "
        << digest
        << "\"\n"
           "    .section .rodata.tarvex_embedded_assets,\"a\",@progbits\n"
           "    .balign 16\n"
           "    .globl tarvex_embedded_assets_blob\n"
           "    .globl tarvex_embedded_assets_blob_end\n"
           "tarvex_embedded_assets_blob:\n"
           "    .incbin "
        << cpp_literal(blob.string())
        << "\n"
           "tarvex_embedded_assets_blob_end:\n"
           "    .byte 0\n"
           "    .section .note.GNU-stack,\"\",@progbits\n";
    return out.str();
}

// Adds the files of one folder whose keys are not taken yet.
void gather(fs::path const& source, std::vector<Asset>& assets, std::vector<fs::path>& folders)
{
    folders.push_back(source);
    if (!fs::exists(source))
        return;
    std::vector<Asset> found;
    for (auto const& entry : fs::recursive_directory_iterator(source)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path());
            continue;
        }
        if (!entry.is_regular_file())
            continue;
        auto key = "/" + entry.path().lexically_relative(source).generic_string();
        if (std::ranges::find(assets, key, &Asset::key) != assets.end())
            continue;
        Asset asset;
        asset.key = std::move(key);
        asset.file = entry.path();
        asset.content = read_file(entry.path());
        found.push_back(std::move(asset));
    }
    std::ranges::move(found, std::back_inserter(assets));
}

int run(fs::path const& source, std::vector<fs::path> const& asset_folders, fs::path const& output,
        fs::path const& depfile)
{
    std::vector<Asset> assets;
    std::vector<fs::path> folders;
    gather(source, assets, folders);
    for (auto const& folder : asset_folders)
        gather(folder, assets, folders);
    std::ranges::sort(assets, {}, &Asset::key);
    compress_all(assets);

    std::vector<std::string> script_hashes;
    std::vector<PageHash> pages;
    std::string blob;
    for (auto const& asset : assets) {
        if (asset.key.ends_with(".js"))
            script_hashes.push_back(hash_source(asset.content));
        if (asset.key.ends_with(".html"))
            pages.push_back({asset.key, inline_script_hashes(asset.content)});
        blob += asset.compressed;
    }

    fs::create_directories(output);
    auto const blob_path = fs::absolute(output / "embedded_assets.bin");
    write_if_changed(blob_path, blob);
    write_if_changed(output / "embedded_assets_blob.S", blob_assembly(blob_path, sha256_hex(blob)));
    write_if_changed(output / "embedded_assets_table.cpp", table_source(assets, script_hashes, pages));

    // The target is the table source; folders are listed so that new files count as changes.
    std::string deps = depfile_escape(fs::absolute(output / "embedded_assets_table.cpp").string()) + ":";
    for (auto const& folder : folders)
        deps += " \\\n  " + depfile_escape(fs::absolute(folder).string());
    for (auto const& asset : assets)
        deps += " \\\n  " + depfile_escape(fs::absolute(asset.file).string());
    deps += "\n";
    write_if_changed(depfile, deps);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: embed-assets <front-end folder> <output folder> <depfile> [<asset folder>...]\n";
        return 2;
    }
    try {
        return run(argv[1], std::vector<fs::path>(argv + 4, argv + argc), argv[2], argv[3]);
    } catch (std::exception const& error) {
        std::cerr << "embed-assets: " << error.what() << "\n";
        return 1;
    }
}
