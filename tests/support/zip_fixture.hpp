#pragma once
// Zip archives written by Python's zipfile, a writer independent of the reader under test.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/crypto.hpp"
#include "support/files.hpp"

namespace tarvex::test {

enum class ZipKind { File, Directory, Symlink, Fifo, CharDevice };

struct ZipEntry {
    std::string path; // as stored; a directory's ends with "/"
    std::string data; // a file's bytes, a link's target
    unsigned mode = 0644;
    ZipKind kind = ZipKind::File;
};

// Writes `entries` to `archive` in order, deflated, with Unix modes in the external attributes.
inline void make_zip(std::filesystem::path const& archive, std::vector<ZipEntry> const& entries)
{
    char const* const kind_names[] = {"file", "dir", "link", "fifo", "chr"};
    nlohmann::json listing = nlohmann::json::array();
    for (auto const& entry : entries)
        listing.push_back({{"path", entry.path},
                        {"data", hex_lower({reinterpret_cast<std::uint8_t const*>(entry.data.data()), entry.data.size()})},
                        {"mode", entry.mode},
                        {"kind", kind_names[static_cast<int>(entry.kind)]}});
    auto const listing_file = archive.string() + ".json";
    auto const script_file = archive.string() + ".py";
    tarvex::testing::write_file(listing_file, listing.dump());
    tarvex::testing::write_file(script_file, R"(import json, stat, sys, zipfile
kinds = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "link": stat.S_IFLNK, "fifo": stat.S_IFIFO, "chr": stat.S_IFCHR}
with open(sys.argv[1]) as listing, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as archive:
    for entry in json.load(listing):
        info = zipfile.ZipInfo(entry["path"], date_time=(2024, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (kinds[entry["kind"]] | entry["mode"]) << 16
        archive.writestr(info, bytes.fromhex(entry["data"]))
)");
    auto const command = "python3 '" + script_file + "' '" + listing_file + "' '" + archive.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(listing_file);
    std::filesystem::remove(script_file);
}

} // namespace tarvex::test
