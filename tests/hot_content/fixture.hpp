#pragma once
// What the hot-content tests share: the test key's signer, small signed packages and their
// manifest entries.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "hot_content/records.hpp"
#include "python_runtime/signing.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::hot_content::testing {

using python_runtime::testing::TestSigner;
using test::TarEntry;
using test::TarKind;

inline std::filesystem::path fixture_dir()
{
    return std::filesystem::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "hot_content";
}

// The signer of the build's hot-content test key.
inline TestSigner const& hot_content_signer()
{
    static TestSigner const signer(fixture_dir() / "test.key");
    return signer;
}

inline std::string tar_gz(std::vector<TarEntry> const& entries)
{
    auto bytes = test::make_tar_gz(entries);
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// The two packages of a few bytes.
inline std::string notes_archive() { return tar_gz({{"notes.md", TarKind::File, "# notes\n"}}); }
inline std::string tips_archive()
{
    return tar_gz({{"tips", TarKind::Directory}, {"tips/one.txt", TarKind::File, "one\n"}});
}

inline std::string binding_comment(std::string const& name, std::string const& version)
{
    return "timestamp:1766131200 package=" + name + "@" + version;
}

// The entry of `archive` as `name` `version`, signed with the binding token of `signed_as`
// ("name@version", the entry's own unless given).
inline HotContentPackageEntry entry_for(std::string const& archive, std::string const& name,
                                        std::string const& version, std::string const& url = "https://x.invalid/p",
                                        std::string signed_name = {}, std::string signed_version = {})
{
    HotContentPackageEntry entry;
    entry.version = version;
    entry.kind = "prompts";
    entry.url = url;
    entry.sha256 = hex_lower(sha256(archive));
    entry.size = archive.size();
    auto comment = binding_comment(signed_name.empty() ? name : signed_name,
                                   signed_version.empty() ? version : signed_version);
    entry.signature =
        base64_encode(hot_content_signer().signature_file(archive, minisign::Algorithm::Prehashed, comment));
    return entry;
}

// The entry as a manifest lists it.
inline nlohmann::json entry_json(HotContentPackageEntry const& entry)
{
    return {{"version", entry.version}, {"kind", entry.kind},  {"url", entry.url},
            {"sha256", entry.sha256},   {"size", entry.size}, {"signature", entry.signature}};
}

inline void write_bytes(std::filesystem::path const& path, std::string const& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace tarvex::hot_content::testing
