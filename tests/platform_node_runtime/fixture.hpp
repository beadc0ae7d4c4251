#pragma once
// A small stand-in runtime: the installation layout in a tar fixture, its manifest in a
// resource folder, and a scratch directory per test.

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "platform_node_runtime/records.hpp"
#include "support/tar_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::platform_node_runtime::test {

namespace fs = std::filesystem;
using tarvex::test::TarEntry;
using tarvex::test::TarKind;

inline fs::path scratch_dir(std::string_view tag) {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = fs::temp_directory_path() /
               ("tarvex-node-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline void write_text(fs::path const& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A stand-in node that passes the self-check without being Node.
inline constexpr char const* passing_node_script = R"(#!/bin/sh
case "$1" in
  --version) echo v22.0.0 ;;
  -e) echo '{"ok":true,"sharpPngBytes":68}' ;;
  *) echo 10.9.0 ;;
esac
)";

// The same stand-in, which hands a host script (with the heap bound before it) to the machine's
// Node, so that a real host runs on it. The flag that trusts the machine's certificates is left
// out: the machine's Node may be older than the managed one, and a host here reaches nothing.
inline constexpr char const* host_running_node_script = R"(#!/bin/sh
[ "$1" = --use-system-ca ] && shift
case "$1" in
  --version) echo v22.0.0 ;;
  -e) echo '{"ok":true,"sharpPngBytes":68}' ;;
  --max-old-space-size=*|*.mjs) exec /usr/bin/node "$@" ;;
  *) echo 10.9.0 ;;
esac
)";

// The entries of a complete installation with the given `node` script.
inline std::vector<TarEntry> layout_entries(std::string node_script = "#!/bin/sh\necho v22.0.0\n") {
    std::vector<TarEntry> entries = {
        {.path = "bin/node", .data = std::move(node_script), .perm = 0755},
        {.path = "bin/npm", .data = "#!/bin/sh\n", .perm = 0755},
        {.path = "node_modules/npm/bin/npm-cli.js", .data = "// npm\n"},
        {.path = "node_modules/npm/bin/npx-cli.js", .data = "// npx\n"},
        {.path = "package.json", .data = "{}"},
        {.path = "package-lock.json", .data = "{}"},
        {.path = "LICENSE", .data = "MIT"},
    };
    for (auto const* name : {"pptxgenjs", "react", "react-dom", "react-icons", "sharp"}) {
        entries.push_back({.path = std::string("node_modules/") + name + "/", .kind = TarKind::Directory});
    }
    return entries;
}

inline nlohmann::json manifest_json(std::string const& archive_bytes) {
    return {
        {"schemaVersion", 1},
        {"runtimeVersion", "22.0.0"},
        {"target", "linux-x64"},
        {"nodeVersion", "v22.0.0"},
        {"archive", "runtime.tar.gz"},
        {"archiveSha256", hex_lower(sha256(archive_bytes))},
        {"archiveSize", archive_bytes.size()},
        {"nodeExecutable", "bin/node"},
        {"nodeModulesPath", "node_modules"},
        {"npmCliPath", "node_modules/npm/bin/npm-cli.js"},
        {"readyMarker", ".tarvex-ready.json"},
        {"dependencies",
         {{"pptxgenjs", "4.0.1"}, {"react", "19.0.0"}, {"react-dom", "19.0.0"}, {"react-icons", "5.0.0"},
          {"sharp", "0.34.0"}}},
    };
}

inline std::string as_string(std::vector<std::byte> const& bytes) {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// Writes the archive and its manifest under resource_root/linux-x64; returns the manifest.
inline nlohmann::json install_resources(fs::path const& resource_root, std::vector<TarEntry> const& entries,
                                        nlohmann::json const& overrides = nlohmann::json::object()) {
    auto const archive = as_string(tarvex::test::make_tar_gz(entries));
    auto manifest = manifest_json(archive);
    manifest.update(overrides);
    write_text(resource_root / "linux-x64" / "runtime.tar.gz", archive);
    write_text(resource_root / "linux-x64" / "platform-node-runtime.json", manifest.dump(2));
    return manifest;
}

} // namespace tarvex::platform_node_runtime::test
