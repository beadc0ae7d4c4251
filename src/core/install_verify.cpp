#include "core/install_verify.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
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

namespace {

// Feeds every piece of a whole file to a hash.
template <class Hash>
Result<void> hash_whole_file(fs::path const& path, Hash& hash)
{
    int fd = TRY(open_for_reading(path));
    ScopeGuard close_file([fd] { ::close(fd); });
    TRY(read_file_pieces(fd, [&hash](std::span<std::uint8_t const> piece) -> Result<void> {
        hash.update(piece);
        return {};
    }));
    return {};
}

} // namespace

Result<std::string> file_sha256_hex(fs::path const& path)
{
    Sha256Stream hash;
    TRY(hash_whole_file(path, hash));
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
    FileDigester digester;
    TRY(hash_whole_file(path, digester));
    return digester.finish();
}

// One digest following the file on its own thread: it reads what the writer reported, in order,
// until the last size was reported and read, or until it is abandoned.
struct GrowingFileDigests::Follower {
    Follower(fs::path file, std::function<void(std::span<std::uint8_t const>)> update)
        : file(std::move(file)), update(std::move(update)), thread([this] { run(); })
    {
    }
    ~Follower()
    {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
        thread.join();
    }

    void report(std::uint64_t size, bool last)
    {
        {
            std::lock_guard lock(mutex);
            written = size;
            finished = finished || last;
        }
        changed.notify_all();
    }
    // Waits until every reported byte was read: nothing, or the read's error.
    std::optional<AppError> wait()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return done; });
        return failure;
    }

    void run()
    {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::optional<AppError> error;
        if (fd < 0)
            error = AppError::io_from_errno(errno);
        std::vector<std::uint8_t> buffer(read_piece_bytes);
        std::uint64_t read = 0;
        while (!error) {
            std::uint64_t until = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return abandoned || finished || written > read; });
                if (abandoned || (finished && read >= written))
                    break;
                until = written;
            }
            while (read < until && !error) {
                auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - read));
                auto got = ::pread(fd, buffer.data(), want, static_cast<off_t>(read));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    error = AppError::io_from_errno(errno);
                else if (got == 0) // the file is shorter than its writer said
                    error = AppError::io(IoErrorKind::UnexpectedEof, "the file being digested ended early");
                else {
                    update(std::span<std::uint8_t const>(buffer.data(), static_cast<std::size_t>(got)));
                    read += static_cast<std::uint64_t>(got);
                }
            }
        }
        if (fd >= 0)
            ::close(fd);
        {
            std::lock_guard lock(mutex);
            done = true;
            failure = std::move(error);
        }
        changed.notify_all();
    }

    fs::path file;
    std::function<void(std::span<std::uint8_t const>)> update;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t written = 0;
    bool finished = false;
    bool abandoned = false;
    bool done = false;
    std::optional<AppError> failure;
    std::thread thread; // last: it starts once everything above exists
};

GrowingFileDigests::GrowingFileDigests(fs::path file)
{
    // The hashes outlive the followers that feed them: each follower owns its own.
    auto sha = std::make_shared<Sha256Stream>();
    auto blake = std::make_shared<minisign::Blake2b>();
    sha256_hash_ = sha;
    blake2b_hash_ = blake;
    sha256_ = std::make_unique<Follower>(file, [sha](std::span<std::uint8_t const> piece) { sha->update(piece); });
    blake2b_ = std::make_unique<Follower>(std::move(file),
                                          [blake](std::span<std::uint8_t const> piece) { blake->update(piece); });
}

GrowingFileDigests::~GrowingFileDigests() = default;

void GrowingFileDigests::grown(std::uint64_t size)
{
    sha256_->report(size, false);
    blake2b_->report(size, false);
}

Result<std::string> GrowingFileDigests::finish(std::uint64_t size)
{
    size_ = size;
    sha256_->report(size, true);
    blake2b_->report(size, true);
    if (auto failed = sha256_->wait())
        return std::unexpected(std::move(*failed));
    sha256_hex_ = sha256_hash_->finish_hex();
    return sha256_hex_;
}

Result<FileDigests> GrowingFileDigests::digests()
{
    if (auto failed = blake2b_->wait())
        return std::unexpected(std::move(*failed));
    if (!blake2b_digest_)
        blake2b_digest_ = blake2b_hash_->finish();
    return FileDigests{size_, sha256_hex_, *blake2b_digest_};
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
    if (text.size() % 4 != 0 || (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '='))
        return std::unexpected(Base64TextFailure{Kind::NotBase64, "Invalid padding"});
    // What the decoder refuses past these checks is a last symbol with unused bits set: "QR==" is
    // not the canonical form of "A".
    auto bytes = base64_decode(text);
    if (!bytes) {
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
