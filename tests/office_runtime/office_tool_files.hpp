#pragma once
// The fake office tool and the manifest that pins it, shared by the office tests and benchmarks.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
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

} // namespace tarvex::office_runtime::testing
