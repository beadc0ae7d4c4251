#pragma once
// Verification and installation of one hot-content package: the manifest entry's checks, the
// archive's size, SHA-256 and minisign signature (bound by its trusted comment to the package's
// name and version), unpacking into a staging folder and the switch into
// "installations/<name>-<version>", with the earlier folder kept as a backup until it succeeded.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/archive.hpp"
#include "core/install_verify.hpp"
#include "core/result.hpp"
#include "hot_content/records.hpp"

namespace tarvex::hot_content {

// What a verified archive may unpack to: a signed package never needs more.
inline constexpr ArchiveLimits hot_content_archive_limits{.max_entries = 10'000,
                                                          .max_total_bytes = std::uint64_t{512} << 20};

// The built-in verification key: base64 of a minisign public key file (a build setting).
[[nodiscard]] std::string_view built_in_hot_content_key();

// The entry's own checks, first failure first: safe name, safe version, a kind, a signature.
[[nodiscard]] Result<void> validate_hot_content_package(std::string_view name, HotContentPackageEntry const& entry);

// Strict standard base64 (canonical padding, no white space) of UTF-8 text.
[[nodiscard]] Result<std::string> decode_hot_content_signature_text(std::string_view text);

// Size, digest and signature of the downloaded archive file, in this order; the trusted comment
// must hold the token "package=<name>@<version>".
[[nodiscard]] Result<void> verify_hot_content_archive(std::filesystem::path const& archive, std::string_view name,
                                                      HotContentPackageEntry const& entry,
                                                      std::string_view public_key = built_in_hot_content_key());

// The same checks for a downloaded archive, from the size and digests taken while it arrived.
[[nodiscard]] Result<void> verify_hot_content_digests(install::FileDigests const& received, std::string_view name,
                                                      HotContentPackageEntry const& entry,
                                                      std::string_view public_key = built_in_hot_content_key());

// Unpacks the archive into the (existing) staging folder under core's archive rules and writes
// "content.json" there.
[[nodiscard]] Result<void> extract_hot_content_package(std::filesystem::path const& archive,
                                                       std::filesystem::path const& staging, std::string_view name,
                                                       HotContentPackageEntry const& entry);

// The target's extension replaced by "staging" ("notes-1.2.3" stages in "notes-1.2.staging").
[[nodiscard]] std::filesystem::path hot_content_staging_path(std::filesystem::path const& target);

// "<target>.backup-<uuid v4>" beside the target.
[[nodiscard]] Result<std::filesystem::path> hot_content_backup_path(std::filesystem::path const& target);

// Checks, verifies, unpacks and switches the package in; the pointer's record of it.
[[nodiscard]] Result<CurrentHotContentPackage>
install_hot_content_package(std::filesystem::path const& data_dir, std::string const& name,
                            HotContentPackageEntry const& entry, std::filesystem::path const& archive,
                            std::string_view public_key = built_in_hot_content_key());

// The same for a downloaded archive whose size and digests were taken while it arrived: the file
// is read again only to be unpacked.
[[nodiscard]] Result<CurrentHotContentPackage>
install_hot_content_download(std::filesystem::path const& data_dir, std::string const& name,
                             HotContentPackageEntry const& entry, std::filesystem::path const& archive,
                             install::FileDigests const& received,
                             std::string_view public_key = built_in_hot_content_key());

} // namespace tarvex::hot_content
