#pragma once
// The updater's checks, without network or shell: the verification key and signature texts,
// BLAKE2b-512 prehashing, Ed25519 verification, the channel JSON and the atomic replacement of
// the installed file. Internal to the plugins; the updater plugin drives them.
//
// Key text: base64 of a two-line file. Line 1 is a comment ("untrusted comment: ..."), line 2
// the base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 public key.
// Signature text: base64 of a file whose line 1 is a comment and line 2 the base64 of "ED",
// the 8-byte key id of the signing key and the 64-byte Ed25519 signature of the BLAKE2b-512
// digest of the artefact. Further lines are ignored, so a minisign signature file is accepted.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"

namespace tarvex::shell::plugins::updater {

using minisign::Blake2b;
using minisign::Digest;
using minisign::key_id_text;
using minisign::KeyId;
using minisign::PublicKey;
using minisign::Signature;

// The key text is the base64 of a key file.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// The signature text is the base64 of a signature file whose algorithm must be the prehashed one.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Refuses a signature made by another key, then one that does not match the digest.
[[nodiscard]] Result<void> verify(PublicKey const& key, Signature const& signature, Digest const& digest);

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct Release {
    std::string version_text;
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<PlatformRelease> platform; // the entry for this build's target, when listed
    nlohmann::json raw;
};

// The channel JSON: {"version", "notes"?, "pub_date"?, "platforms": {TARGET: {"url", "signature"}}}.
[[nodiscard]] Result<Release> parse_release(std::string_view body, std::string_view target);

// How an artefact says its version. The signature covers only the artefact's bytes, and the
// channel JSON that names the version is not signed: a genuine old build listed as "9.9.9"
// would verify. So the version is read from the verified bytes themselves: every build carries
// a stamp, the bytes "TARVEX-ARTEFACT-VERSION:", its SemVer text and a NUL, as a constant of this
// file that the linker keeps in the executable. An AppImage must carry the same stamp where it
// can be read without unpacking (its runtime's ELF section, or appended to the image); its
// compressed payload alone does not count.
inline constexpr std::string_view version_stamp_prefix = "TARVEX-ARTEFACT-VERSION:";
// The longest version text a stamp may hold.
inline constexpr std::size_t max_stamped_version_bytes = 128;

// This build's stamp: prefix, version and the closing NUL.
[[nodiscard]] std::string_view own_version_stamp();
// The version of the first stamp in the file (a prefix followed by a valid SemVer and a NUL);
// an error when the file has none.
[[nodiscard]] Result<SemVer> read_artefact_version(std::filesystem::path const& artefact);
// Refuses an artefact whose stamped version is not newer than `current`: installing it would
// roll the program back to a build with known faults.
[[nodiscard]] Result<void> check_artefact_is_newer(std::filesystem::path const& artefact, SemVer const& current);

// $APPIMAGE when the program runs as an AppImage, else the running executable.
[[nodiscard]] Result<std::filesystem::path> default_install_path();

// Replaces the file at `target` (symbolic links followed) with the content of `source`,
// keeping the target's permission bits. The copy is hashed on the way and must equal
// `expected`, so what lands is what was verified.
[[nodiscard]] Result<void> replace_file(std::filesystem::path const& target, std::filesystem::path const& source,
                                        Digest const& expected);

} // namespace tarvex::shell::plugins::updater
