#include "platform/shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/scope_guard.hpp"
#include "core/version.hpp"

namespace tarvex::shell::plugins::updater {

namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view comment_prefix = "untrusted comment:";
inline constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// The first two lines of a base64-wrapped comment-and-payload file, the payload decoded.
Result<std::vector<std::uint8_t>> decode_payload(std::string_view text, std::string_view what)
{
    auto file = base64_decode(text);
    if (!file)
        return std::unexpected(AppError::validation(fmt::format("the {} is not base64 text", what)));
    std::string_view content(reinterpret_cast<char const*>(file->data()), file->size());
    auto first_end = content.find('\n');
    if (first_end == std::string_view::npos)
        return std::unexpected(AppError::validation(fmt::format("the {} has no second line", what)));
    if (!content.starts_with(comment_prefix))
        return std::unexpected(AppError::validation(fmt::format("the {} does not begin with a comment line", what)));
    auto second = content.substr(first_end + 1);
    second = second.substr(0, second.find('\n'));
    if (second.ends_with('\r'))
        second.remove_suffix(1);
    auto payload = base64_decode(second);
    if (!payload || second.empty())
        return std::unexpected(AppError::validation(fmt::format("the second line of the {} is not base64", what)));
    return std::move(*payload);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting the error a deferred write may surface only here.
    [[nodiscard]] Result<void> close()
    {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        return {};
    }

private:
    int fd_;
};

} // namespace

Result<PublicKey> parse_public_key(std::string_view text)
{
    auto payload = TRY(decode_payload(text, "updater public key"));
    if (payload.size() != 42 || payload[0] != 'E' || payload[1] != 'd')
        return std::unexpected(AppError::validation("the updater public key is not an Ed25519 key record"));
    PublicKey key;
    std::memcpy(key.key_id.data(), payload.data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), payload.data() + 10, key.key.size());
    return key;
}

Result<Signature> parse_signature(std::string_view text)
{
    auto payload = TRY(decode_payload(text, "update signature"));
    if (payload.size() != 74)
        return std::unexpected(AppError::validation("the update signature is not an Ed25519 signature record"));
    // "ED" marks a signature of the BLAKE2b-512 digest; the legacy "Ed" form signs the whole
    // file and is not accepted, so a large download never has to be held in memory.
    if (payload[0] != 'E' || payload[1] != 'D')
        return std::unexpected(AppError::validation("the update signature uses an unsupported algorithm"));
    Signature signature;
    std::memcpy(signature.key_id.data(), payload.data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), payload.data() + 10, signature.signature.size());
    return signature;
}

std::string key_id_text(KeyId const& key_id)
{
    std::string text;
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte)
        text += fmt::format("{:02X}", *byte);
    return text;
}

struct Blake2b::Context {
    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    bool ready = false;
    ~Context() { ::EVP_MD_CTX_free(context); }
};

Blake2b::Blake2b() : context_(std::make_unique<Context>())
{
    if (context_->context != nullptr && ::EVP_DigestInit_ex(context_->context, ::EVP_blake2b512(), nullptr) == 1)
        context_->ready = true;
}

Blake2b::~Blake2b() = default;

void Blake2b::update(std::span<std::uint8_t const> bytes)
{
    if (context_->ready)
        ::EVP_DigestUpdate(context_->context, bytes.data(), bytes.size());
}

Digest Blake2b::finish()
{
    // Without a working hash the digest stays zero, and no signature verifies against it.
    Digest digest{};
    unsigned int length = 0;
    if (context_->ready && ::EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1)
        digest.fill(0);
    context_->ready = false;
    return digest;
}

Result<void> verify(PublicKey const& key, Signature const& signature, Digest const& digest)
{
    if (signature.key_id != key.key_id)
        return std::unexpected(AppError::security_violation(
            fmt::format("the update was signed with key {}, but the updater trusts key {}",
                        key_id_text(signature.key_id), key_id_text(key.key_id))));
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> public_key(
        ::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &::EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> context(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
    if (!public_key || !context ||
        ::EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        return std::unexpected(AppError::internal("cannot set up Ed25519 verification"));
    int verified = ::EVP_DigestVerify(context.get(), signature.signature.data(), signature.signature.size(),
                                      digest.data(), digest.size());
    if (verified != 1)
        return std::unexpected(AppError::security_violation("the update's signature does not match its content"));
    return {};
}

Result<Release> parse_release(std::string_view body, std::string_view target)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::unexpected(AppError::validation("the release JSON is not a JSON object"));
    auto const& object = *parsed;
    auto field = [&](char const* key) -> json const* {
        auto found = object.find(key);
        return found == object.end() || found->is_null() ? nullptr : &*found;
    };
    auto invalid = [](std::string_view key, std::string const& reason) {
        return std::unexpected(AppError::validation(fmt::format("release JSON field `{}`: {}", key, reason)));
    };

    Release release;
    release.raw = object;
    auto const* version = field("version");
    if (version == nullptr)
        return invalid("version", "missing");
    auto version_text = read_json<std::string>(*version);
    if (!version_text)
        return invalid("version", version_text.error());
    release.version_text = *version_text;
    // Release tags are often written "v1.2.3".
    std::string_view bare(*version_text);
    if (bare.starts_with('v'))
        bare.remove_prefix(1);
    auto semver = SemVer::parse(bare);
    if (!semver)
        return invalid("version", semver.error().message());
    release.version = std::move(*semver);

    for (auto [key, slot] : {std::pair{"notes", &release.notes}, std::pair{"pub_date", &release.pub_date}}) {
        if (auto const* value = field(key)) {
            auto text = read_json<std::string>(*value);
            if (!text)
                return invalid(key, text.error());
            *slot = std::move(*text);
        }
    }

    if (auto const* platforms = field("platforms")) {
        if (!platforms->is_object())
            return invalid("platforms", invalid_type_text(*platforms, "a map"));
        auto entry = platforms->find(target);
        if (entry != platforms->end()) {
            auto where = fmt::format("platforms.{}", target);
            if (!entry->is_object())
                return invalid(where, invalid_type_text(*entry, "a map"));
            PlatformRelease platform;
            for (auto [key, slot] : {std::pair{"url", &platform.url}, std::pair{"signature", &platform.signature}}) {
                auto found = entry->find(key);
                if (found == entry->end())
                    return invalid(fmt::format("{}.{}", where, key), "missing");
                auto text = read_json<std::string>(*found);
                if (!text)
                    return invalid(fmt::format("{}.{}", where, key), text.error());
                *slot = std::move(*text);
            }
            release.platform = std::move(platform);
        }
    }
    return release;
}

namespace {

constexpr auto make_version_stamp()
{
    std::array<char, version_stamp_prefix.size() + app_version.size() + 1> stamp{};
    auto end = std::copy(version_stamp_prefix.begin(), version_stamp_prefix.end(), stamp.begin());
    end = std::copy(app_version.begin(), app_version.end(), end);
    *end = '\0';
    return stamp;
}

// `used` keeps the stamp in the object even if nothing read it; the updater's own tests read it
// back from the built executable.
[[gnu::used]] constinit auto const version_stamp = make_version_stamp();

} // namespace

std::string_view own_version_stamp() { return {version_stamp.data(), version_stamp.size()}; }

Result<SemVer> read_artefact_version(fs::path const& artefact)
{
    Fd file(::open(artefact.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    auto const size = static_cast<std::size_t>(info.st_size);
    auto missing = [] { return std::unexpected(AppError::validation("the update carries no version stamp")); };
    if (size == 0)
        return missing();
    // Mapped rather than read: an artefact is up to a GiB and the stamp may sit anywhere in it.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED)
        return std::unexpected(AppError::io_from_errno(errno));
    ScopeGuard unmap([&] { ::munmap(mapped, size); });
    std::string_view bytes(static_cast<char const*>(mapped), size);
    for (auto at = bytes.find(version_stamp_prefix); at != std::string_view::npos;
         at = bytes.find(version_stamp_prefix, at + 1)) {
        auto rest = bytes.substr(at + version_stamp_prefix.size(), max_stamped_version_bytes + 1);
        auto end = rest.find('\0');
        // Other mentions of the prefix (the reader's own constant) are not stamps: go on.
        if (end == std::string_view::npos || end == 0)
            continue;
        if (auto version = SemVer::parse(rest.substr(0, end)))
            return std::move(*version);
    }
    return missing();
}

Result<void> check_artefact_is_newer(fs::path const& artefact, SemVer const& current)
{
    auto version = TRY(read_artefact_version(artefact));
    if (version <= current)
        return std::unexpected(AppError::security_violation(
            fmt::format("the update carries version {}, which is not newer than the running version {}",
                        version.to_string(), current.to_string())));
    return {};
}

Result<fs::path> default_install_path()
{
    char const* appimage = std::getenv("APPIMAGE");
    if (appimage != nullptr && appimage[0] == '/')
        return fs::path(appimage);
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    return exe;
}

// Installing on Linux means replacing the one file the program runs from (the AppImage, or
// the executable itself) so that the next start runs the new version. The running process
// keeps its old, already-mapped file: rename(2) swaps the directory entry atomically, so a
// crash or power cut leaves either the old or the new file complete, never a mix. A copy
// installed by the system's package manager sits in a directory we cannot write, and the
// install fails there with the old file untouched.
Result<void> replace_file(fs::path const& target, fs::path const& source, Digest const& expected)
{
    std::error_code error;
    auto real_target = fs::canonical(target, error);
    if (error)
        return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()),
                                            fmt::format("the installed file {} cannot be found: {}", target.string(),
                                                        error.message())));
    struct stat target_stat {};
    if (::stat(real_target.c_str(), &target_stat) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (!S_ISREG(target_stat.st_mode))
        return std::unexpected(AppError::invalid_input(
            fmt::format("the installed file {} is not a regular file", real_target.string())));

    Fd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        return std::unexpected(AppError::io_from_errno(errno));

    // The sibling lives in the same directory, hence on the same file system: rename is atomic.
    auto directory = real_target.parent_path();
    auto pattern = (directory / ("." + real_target.filename().string() + ".update-XXXXXX")).string();
    Fd output(::mkostemp(pattern.data(), O_CLOEXEC));
    if (output.get() < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    fs::path temporary(pattern);
    ScopeGuard remove_temporary([&] { ::unlink(temporary.c_str()); });

    Blake2b hash;
    std::vector<std::uint8_t> buffer(copy_buffer_bytes);
    while (true) {
        auto count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::io_from_errno(errno));
        }
        if (count == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
        TRY(write_all(output.get(), std::span(buffer.data(), static_cast<std::size_t>(count))));
    }
    if (hash.finish() != expected)
        return std::unexpected(AppError::security_violation("the downloaded update changed after it was verified"));
    if (::fchmod(output.get(), target_stat.st_mode & 07777) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (::fsync(output.get()) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    TRY(output.close());
    if (::rename(temporary.c_str(), real_target.c_str()) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    remove_temporary.release();

    // The rename itself is durable only once the directory is.
    Fd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_fd.get() >= 0)
        ::fsync(directory_fd.get());
    return {};
}

} // namespace tarvex::shell::plugins::updater
