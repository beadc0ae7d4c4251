#pragma once
// The fake office tool and the manifest that pins it, shared by the office tests and benchmarks.

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "office_runtime/office_manifest.hpp"

namespace tarvex::office_runtime::testing {

inline std::filesystem::path fake_tool_source() { return TARVEX_OFFICE_FAKE_TOOL; }

inline std::string sha256_hex_of(std::string const& bytes) { return hex_lower(sha256(bytes)); }

inline nlohmann::json manifest_for(std::string const& executable_bytes, std::string const& license)
{
    return {{"schemaVersion", 1},
            {"runtimeVersion", "0.9.0"},
            {"target", "linux-x64"},
            {"executable", "bin/slatework"},
            {"sha256", sha256_hex_of(executable_bytes)},
            {"size", executable_bytes.size()},
            {"sourceUrl", std::string(slatework_source_repository) + "/releases/v0.9.0"},
            {"sourceRepository", slatework_source_repository},
            {"license", "Apache-2.0"},
            {"licenseFile", "../LICENSE.Slatework"},
            {"licenseSha256", sha256_hex_of(license)},
            {"autoUpdate", false}};
}

// The fake tool with its licence and the manifest that pins it under `runtime_root` (a resource
// folder's "office-runtime"); the tool's path.
inline std::filesystem::path install_fake_office_tool(std::filesystem::path const& runtime_root,
                                                      std::string const& license = "Apache License 2.0 text\n")
{
    auto const tool = runtime_root / "linux-x64" / "bin" / "slatework";
    auto const bytes = tarvex::testing::read_file(fake_tool_source());
    std::filesystem::create_directories(tool.parent_path());
    tarvex::testing::write_file(tool, bytes);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    tarvex::testing::write_file(runtime_root / "LICENSE.Slatework", license);
    tarvex::testing::write_file(runtime_root / "linux-x64" / "office-runtime.json", manifest_for(bytes, license).dump());
    return tool;
}

} // namespace tarvex::office_runtime::testing
