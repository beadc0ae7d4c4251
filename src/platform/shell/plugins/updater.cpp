#include "platform/shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/scope_guard.hpp"
#include "core/version.hpp"

namespace tarvex::shell::plugins::updater {

namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// The file text of a base64-wrapped key or signature file.
Result<std::string> decode_file(std::string_view text, std::string_view what)
{
    auto file = base64_decode(text);
    if (!file)
        return std::unexpected(AppError::validation(fmt::format("the {} is not base64 text", what)));
    return std::string(file->begin(), file->end());
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view text)
{
    auto file = TRY(decode_file(text, "updater public key"));
    return minisign::parse_public_key(file, "updater public key");
}

Result<Signature> parse_signature(std::string_view text)
{
    auto file = TRY(decode_file(text, "update signature"));
    auto signature = TRY(minisign::parse_signature(file, "update signature"));
    // "ED" marks a signature of the BLAKE2b-512 digest; the legacy "Ed" form signs the whole
    // file and is not accepted, so a large download never has to be held in memory.
    if (signature.algorithm != minisign::Algorithm::Prehashed)
        return std::unexpected(AppError::validation("the update signature uses an unsupported algorithm"));
    return signature;
}

Result<void> verify(PublicKey const& key, Signature const& signature, Digest const& digest)
{
    minisign::CheckRules const rules{minisign::LegacySignatures::Accept, minisign::TrustedComments::Ignore};
    auto checked = minisign::check(key, signature, minisign::SignedData{digest, std::nullopt}, rules);
    if (!checked && checked.error().refusal == minisign::Refusal::KeyId)
        return std::unexpected(AppError::security_violation(
            fmt::format("the update was signed with key {}, but the updater trusts key {}",
                        key_id_text(signature.key_id), key_id_text(key.key_id))));
    if (!checked)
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
    FileDescriptor file(::open(artefact.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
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

    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return std::unexpected(AppError::io_from_errno(errno));

    // The sibling lives in the same directory, hence on the same file system: rename is atomic.
    auto directory = real_target.parent_path();
    auto pattern = (directory / ("." + real_target.filename().string() + ".update-XXXXXX")).string();
    FileDescriptor output(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!output.valid())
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
    // A deferred write error surfaces only at the close.
    if (int const error = output.close(); error != 0)
        return std::unexpected(AppError::io_from_errno(error));
    if (::rename(temporary.c_str(), real_target.c_str()) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    remove_temporary.release();

    // The rename itself is durable only once the directory is.
    FileDescriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_fd.valid())
        ::fsync(directory_fd.get());
    return {};
}

} // namespace tarvex::shell::plugins::updater
