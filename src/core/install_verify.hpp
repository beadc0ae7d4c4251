#pragma once
// The checks of a file an installer received or installed: its pieces read once for its size and
// digests, the strict base64 text of a key or signature field, and a minisign signature over the
// file from the digest taken on the way. Installers word the outcomes in their own texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"

namespace tarvex::install {

// Reads an open file from its offset to its end, handing each piece to `each`; the bytes read.
// A failing `each` ends the read with its error.
using FilePiece = std::function<Result<void>(std::span<std::uint8_t const>)>;
[[nodiscard]] Result<std::uint64_t> read_file_pieces(int fd, FilePiece const& each);

// Lower-case hex SHA-256 of a whole file.
[[nodiscard]] Result<std::string> file_sha256_hex(std::filesystem::path const& path);

// What an installer checks a received file by, all taken in one pass over its bytes.
struct FileDigests {
    std::uint64_t size = 0;
    std::string sha256_hex; // lower case
    minisign::Digest blake2b{};
};

// SHA-256 and BLAKE2b-512 fed together, piece by piece, as the bytes stream by.
class FileDigester {
public:
    FileDigester();
    ~FileDigester();
    FileDigester(FileDigester const&) = delete;
    FileDigester& operator=(FileDigester const&) = delete;
    void update(std::span<std::uint8_t const> bytes);
    [[nodiscard]] FileDigests finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Size and both digests of a regular file, read once.
[[nodiscard]] Result<FileDigests> digest_file(std::filesystem::path const& path);

// Both digests of a file while another hand writes it: SHA-256 and BLAKE2b-512 each on a thread
// of its own, reading what was written back from the page cache. The digests overlap the
// transfer, every byte is hashed once, and no piece is held in memory for them.
// (1) The writer reports each new size (grown) and the last one (finish); sizes only grow.
// (2) Destroying the object abandons what is unfinished and joins both threads.
class GrowingFileDigests {
public:
    explicit GrowingFileDigests(std::filesystem::path file);
    ~GrowingFileDigests();
    GrowingFileDigests(GrowingFileDigests const&) = delete;
    GrowingFileDigests& operator=(GrowingFileDigests const&) = delete;

    void grown(std::uint64_t size);
    // The file is whole at `size`: waits for the SHA-256 digest alone, which keeps pace.
    [[nodiscard]] Result<std::string> finish(std::uint64_t size);
    // Waits for the BLAKE2b-512 digest too, the slower of the two; after finish only.
    [[nodiscard]] Result<FileDigests> digests();

private:
    struct Follower;
    std::shared_ptr<Sha256Stream> sha256_hash_;
    std::shared_ptr<minisign::Blake2b> blake2b_hash_;
    std::unique_ptr<Follower> sha256_, blake2b_;
    std::uint64_t size_ = 0;
    std::string sha256_hex_;
    std::optional<minisign::Digest> blake2b_digest_;
};

// Standard base64 with canonical padding, nothing else (no white space), then UTF-8: how key and
// signature fields travel.
struct Base64TextFailure {
    enum class Kind : std::uint8_t { NotBase64, NotUtf8 } kind;
    std::string detail;
};
[[nodiscard]] std::expected<std::string, Base64TextFailure> decode_base64_text(std::string_view text);

// The signature check of a received file: a prehashed signature against the digest taken on the
// way; a legacy one, where the rules accept it, against the file's bytes, mapped for the check.
// Fails only when that file cannot be read; the check's outcome is the value.
[[nodiscard]] Result<std::expected<void, minisign::Refused>>
check_file_signature(minisign::PublicKey const& key, minisign::Signature const& signature,
                     std::filesystem::path const& file, minisign::Digest const& blake2b, minisign::CheckRules rules);

} // namespace tarvex::install
