#include "core/install_verify.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"

namespace tarvex::install {

namespace fs = std::filesystem;

namespace {

// Large reads keep the per-call cost small beside the hashing itself.
constexpr std::size_t read_piece_bytes = 1 << 20;

Result<int> open_for_reading(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    return fd;
}

// A read-only view of a whole file, for a signature over the bytes themselves.
class MappedFile {
public:
    ~MappedFile()
    {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    [[nodiscard]] Result<void> open(fs::path const& path)
    {
        int fd = TRY(open_for_reading(path));
        ScopeGuard close_file([fd] { ::close(fd); });
        struct stat facts {};
        if (::fstat(fd, &facts) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        size_ = static_cast<std::size_t>(facts.st_size);
        if (size_ == 0)
            return {};
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return std::unexpected(AppError::io_from_errno(errno));
        data_ = mapped;
        return {};
    }
    [[nodiscard]] std::span<std::uint8_t const> bytes() const
    {
        return {static_cast<std::uint8_t const*>(data_), data_ != nullptr ? size_ : 0};
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

Result<std::uint64_t> read_file_pieces(int fd, FilePiece const& each)
{
    std::vector<std::uint8_t> buffer(read_piece_bytes);
    std::uint64_t total = 0;
    for (;;) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::io_from_errno(errno));
        }
        if (got == 0)
            return total;
        total += static_cast<std::uint64_t>(got);
        TRY(each(std::span<std::uint8_t const>(buffer.data(), static_cast<std::size_t>(got))));
    }
}

Result<std::string> file_sha256_hex(fs::path const& path)
{
    int fd = TRY(open_for_reading(path));
    ScopeGuard close_file([fd] { ::close(fd); });
    Sha256Stream hash;
    TRY(read_file_pieces(fd, [&hash](std::span<std::uint8_t const> piece) -> Result<void> {
        hash.update(piece);
        return {};
    }));
    return hash.finish_hex();
}

struct FileDigester::State {
    Sha256Stream sha256;
    minisign::Blake2b blake2b;
    std::uint64_t size = 0;
};

FileDigester::FileDigester() : state_(std::make_unique<State>()) {}
FileDigester::~FileDigester() = default;

void FileDigester::update(std::span<std::uint8_t const> bytes)
{
    state_->sha256.update(bytes);
    state_->blake2b.update(bytes);
    state_->size += bytes.size();
}

FileDigests FileDigester::finish() { return FileDigests{state_->size, state_->sha256.finish_hex(), state_->blake2b.finish()}; }

Result<FileDigests> digest_file(fs::path const& path)
{
    int fd = TRY(open_for_reading(path));
    ScopeGuard close_file([fd] { ::close(fd); });
    FileDigester digester;
    TRY(read_file_pieces(fd, [&digester](std::span<std::uint8_t const> piece) -> Result<void> {
        digester.update(piece);
        return {};
    }));
    return digester.finish();
}

std::expected<std::string, Base64TextFailure> decode_base64_text(std::string_view text)
{
    using Kind = Base64TextFailure::Kind;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        bool padding = c == '=' && at + 2 >= text.size();
        if (!alphabet && !padding)
            return std::unexpected(Base64TextFailure{Kind::NotBase64, "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(at) + "."});
    }
    auto bytes = base64_decode(text);
    if (!bytes || (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '='))
        return std::unexpected(Base64TextFailure{Kind::NotBase64, "Invalid padding"});
    // Unused bits of the last symbol must be zero: "QR==" is not the canonical form of "A".
    if (base64_encode(*bytes) != text) {
        auto last = text.find_last_not_of('=');
        return std::unexpected(Base64TextFailure{Kind::NotBase64, "Invalid last symbol " +
                                                                      std::to_string(static_cast<unsigned char>(text[last])) +
                                                                      ", offset " + std::to_string(last) + "."});
    }
    std::string decoded(bytes->begin(), bytes->end());
    if (!is_valid_utf8(decoded))
        return std::unexpected(Base64TextFailure{Kind::NotUtf8, "invalid utf-8 sequence"});
    return decoded;
}

Result<std::expected<void, minisign::Refused>> check_file_signature(minisign::PublicKey const& key,
                                                                    minisign::Signature const& signature,
                                                                    fs::path const& file,
                                                                    minisign::Digest const& blake2b,
                                                                    minisign::CheckRules rules)
{
    if (signature.algorithm == minisign::Algorithm::Prehashed || rules.legacy == minisign::LegacySignatures::Refuse)
        return minisign::check(key, signature, minisign::SignedData{blake2b, std::nullopt}, rules);
    MappedFile mapped;
    TRY(mapped.open(file));
    return minisign::check(key, signature, minisign::SignedData{blake2b, mapped.bytes()}, rules);
}

} // namespace tarvex::install
