#include "hot_content/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/install_verify.hpp"
#include "core/minisign.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"

#ifndef TARVEX_HOT_CONTENT_PUBLIC_KEY
#error "TARVEX_HOT_CONTENT_PUBLIC_KEY must be defined by the build"
#endif

namespace tarvex::hot_content {

namespace fs = std::filesystem;

namespace {

// The verifier's texts, as the front-end shows them after the Chinese prefix.
constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view other_key = "The signature was created with a different key than the one provided";
constexpr std::string_view legacy_algorithm = "Unexpected signature algorithm";
constexpr std::string_view unknown_algorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view no_match = "The signature verification failed";

AppError other(std::string_view prefix, std::string_view detail)
{
    return AppError::other(std::string(prefix) + std::string(detail));
}

// A signature record whose algorithm is neither "ED" nor "Ed" is told apart from a malformed one.
bool names_unknown_algorithm(std::string_view signature_text)
{
    auto first_end = signature_text.find('\n');
    if (first_end == std::string_view::npos)
        return false;
    auto line = signature_text.substr(first_end + 1);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto payload = base64_decode(line);
    return payload && payload->size() == 74 && !(payload->at(0) == 'E' && (payload->at(1) == 'D' || payload->at(1) == 'd'));
}

// The trusted comment's space-separated tokens hold "package=<name>@<version>" exactly.
bool binds_package(std::string_view comment, std::string_view name, std::string_view version)
{
    std::string const token = "package=" + std::string(name) + "@" + std::string(version);
    while (!comment.empty()) {
        auto end = comment.find(' ');
        if (comment.substr(0, end) == token)
            return true;
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    return false;
}

AppError unpack_error(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::PathInvalid:
    case ArchiveFault::PathTraversal:
    case ArchiveFault::ThroughLink:
    case ArchiveFault::DuplicatePath: return AppError::other("热内容包包含不安全路径");
    case ArchiveFault::EntryTypeUnsafe:
    case ArchiveFault::LinkTargetMissing:
    case ArchiveFault::LinkUnsafe: return AppError::other("热内容包包含不安全文件类型");
    case ArchiveFault::EntryLimitExceeded:
    case ArchiveFault::SizeOverflow:
    case ArchiveFault::ExtractedSizeExceeded: return AppError::other("热内容包超出解压限制");
    default: break;
    }
    auto cause = failure.cause.empty() ? std::string("damaged archive entry") : failure.cause;
    return AppError::io(IoErrorKind::Other, failure.path.empty() ? cause : failure.path + ": " + cause);
}

} // namespace

std::string_view built_in_hot_content_key() { return TARVEX_HOT_CONTENT_PUBLIC_KEY; }

Result<void> validate_hot_content_package(std::string_view name, HotContentPackageEntry const& entry)
{
    if (!is_safe_hot_content_segment(name))
        return std::unexpected(other("热内容包名不安全: ", name));
    if (!is_safe_hot_content_segment(entry.version))
        return std::unexpected(other("热内容包版本不安全: ", entry.version));
    if (trim_unicode_whitespace(entry.kind).empty())
        return std::unexpected(other("热内容包缺少类型: ", name));
    if (trim_unicode_whitespace(entry.signature).empty())
        return std::unexpected(other("热内容包缺少签名: ", name));
    return {};
}

Result<std::string> decode_hot_content_signature_text(std::string_view text)
{
    auto decoded = install::decode_base64_text(text);
    if (!decoded) {
        auto const& failure = decoded.error();
        return std::unexpected(other(failure.kind == install::Base64TextFailure::Kind::NotBase64
                                         ? "热内容签名 base64 无效: "
                                         : "热内容签名不是 UTF-8: ",
                                     failure.detail));
    }
    return std::move(*decoded);
}

Result<void> verify_hot_content_archive(fs::path const& archive, std::string_view name,
                                        HotContentPackageEntry const& entry, std::string_view public_key)
{
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    ScopeGuard close_file([fd] { ::close(fd); });
    struct stat facts {};
    if (::fstat(fd, &facts) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    // The size is checked before anything is hashed.
    if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) != entry.size)
        return std::unexpected(AppError::other("热内容包大小校验失败"));
    install::FileDigester digester;
    TRY(install::read_file_pieces(fd, [&digester](std::span<std::uint8_t const> piece) -> Result<void> {
        digester.update(piece);
        return {};
    }));
    return verify_hot_content_digests(digester.finish(), name, entry, public_key);
}

Result<void> verify_hot_content_digests(install::FileDigests const& received, std::string_view name,
                                        HotContentPackageEntry const& entry, std::string_view public_key)
{
    if (received.size != entry.size)
        return std::unexpected(AppError::other("热内容包大小校验失败"));
    if (received.sha256_hex != ascii_lowercase(entry.sha256))
        return std::unexpected(AppError::other("热内容包 SHA256 校验失败"));

    auto key_text = decode_hot_content_signature_text(public_key);
    if (!key_text)
        return std::unexpected(other("热内容签名公钥无效: ", key_text.error().message()));
    auto key = minisign::parse_public_key(*key_text);
    if (!key)
        return std::unexpected(other("热内容签名公钥无效: ", invalid_encoding));

    auto signature_text = TRY(decode_hot_content_signature_text(entry.signature));
    auto signature = minisign::parse_signature(signature_text);
    if (!signature)
        return std::unexpected(other("热内容签名格式无效: ", names_unknown_algorithm(signature_text)
                                                                 ? unknown_algorithm
                                                                 : invalid_encoding));
    // The published format has four lines: a signature without its trusted comment is malformed.
    if (!signature->trusted)
        return std::unexpected(other("热内容签名格式无效: ", invalid_encoding));

    minisign::CheckRules const rules{minisign::LegacySignatures::Refuse, minisign::TrustedComments::Check};
    auto checked = minisign::check(*key, *signature, minisign::SignedData{received.blake2b, std::nullopt}, rules);
    if (!checked) {
        switch (checked.error().refusal) {
        case minisign::Refusal::LegacyAlgorithm: return std::unexpected(other("热内容签名校验失败: ", legacy_algorithm));
        case minisign::Refusal::KeyId: return std::unexpected(other("热内容签名校验失败: ", other_key));
        default: return std::unexpected(other("热内容签名校验失败: ", no_match));
        }
    }
    // The manifest is unsigned: without this a manifest could install an older signed archive
    // under another name or version.
    if (!binds_package(signature->trusted->text, name, entry.version))
        return std::unexpected(AppError::other("热内容签名未绑定包名和版本"));
    return {};
}

Result<void> extract_hot_content_package(fs::path const& archive, fs::path const& staging, std::string_view name,
                                         HotContentPackageEntry const& entry)
{
    // A later entry of a path overwrites the earlier one, as tar does.
    ArchiveRules rules{LeadingDot::Refuse, ArchiveLinks::Refuse, {}, RepeatedPaths::Replace};
    if (auto unpacked = extract_tar_gz_file(archive, staging, rules, hot_content_archive_limits); !unpacked)
        return std::unexpected(unpack_error(unpacked.error()));
    nlohmann::ordered_json metadata{{"package", name},
                                    {"version", entry.version},
                                    {"kind", entry.kind},
                                    {"sha256", ascii_lowercase(entry.sha256)},
                                    {"signature", entry.signature}};
    auto text = hot_content_json_text(metadata);
    if (!text)
        return std::unexpected(other("热内容元数据写入失败: ", text.error().message()));
    // The package filled the folder: nothing it laid is followed.
    return write_file_atomically(FileInFilledFolder{staging, "content.json"}, *text);
}

fs::path hot_content_staging_path(fs::path const& target)
{
    auto staging = target;
    staging.replace_extension("staging");
    return staging;
}

Result<fs::path> hot_content_backup_path(fs::path const& target)
{
    auto name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::unexpected(AppError::other("热内容安装目录名无效"));
    return target.parent_path() / (name + ".backup-" + new_uuid_v4());
}

namespace {

// The backup folders earlier switches of the target left: each name is new, so no later switch
// meets one by its own name.
std::vector<fs::path> leftover_backups(fs::path const& target)
{
    std::vector<fs::path> found;
    auto const prefix = target.filename().string() + ".backup-";
    std::error_code error;
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        auto const name = it->path().filename().string();
        // Only the names hot_content_backup_path gives: the prefix and a UUID, nothing else.
        if (name.starts_with(prefix) && name.size() == prefix.size() + 36 &&
            parse_uuid_text(std::string_view(name).substr(prefix.size())) &&
            it->is_directory(kind_error) && !it->is_symlink(kind_error))
            found.push_back(it->path());
    }
    return found;
}

// Steps after the checks: the staging folder filled and switched in, under the update's lock.
Result<CurrentHotContentPackage> install_checked_package(fs::path const& data_dir, std::string const& name,
                                                         HotContentPackageEntry const& entry, fs::path const& archive)
{
    auto const dir_name = name + "-" + entry.version;
    auto const target = hot_content_installations(data_dir) / dir_name;
    TRY(install::repair_interrupted_switch(target, leftover_backups(target)));
    auto backup = TRY(hot_content_backup_path(target));
    install::StagedFolder folder(target, hot_content_staging_path(target), std::move(backup));
    TRY(folder.prepare([&](fs::path const& staging) { return extract_hot_content_package(archive, staging, name, entry); }));
    TRY(folder.move_aside());
    TRY(folder.swap_in());
    // A backup that stays behind is no reason to fail: the next switch of the folder removes it.
    (void)folder.commit();
    return CurrentHotContentPackage{dir_name, entry.version, entry.kind};
}

} // namespace

Result<CurrentHotContentPackage> install_hot_content_package(fs::path const& data_dir, std::string const& name,
                                                             HotContentPackageEntry const& entry,
                                                             fs::path const& archive, std::string_view public_key)
{
    TRY(validate_hot_content_package(name, entry));
    TRY(verify_hot_content_archive(archive, name, entry, public_key));
    return install_checked_package(data_dir, name, entry, archive);
}

Result<CurrentHotContentPackage> install_hot_content_download(fs::path const& data_dir, std::string const& name,
                                                              HotContentPackageEntry const& entry,
                                                              fs::path const& archive,
                                                              install::FileDigests const& received,
                                                              std::string_view public_key)
{
    TRY(validate_hot_content_package(name, entry));
    TRY(verify_hot_content_digests(received, name, entry, public_key));
    return install_checked_package(data_dir, name, entry, archive);
}

} // namespace tarvex::hot_content
