#pragma once
// The diagnostics log bundle that system reports carry: both log files, older generation first,
// every line redacted again under the current rules, as JSON Lines of at most 10 MiB, gzipped,
// in base64, with the SHA-256 of the gzip stream. Reads only; never locks or rotates the logs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::bug_report {

inline constexpr std::size_t bundle_payload_limit = 10 * 1024 * 1024;
inline constexpr std::string_view bundle_encoding = "gzip+base64+jsonl";

struct DiagnosticsLogBundle {
    std::string encoding;
    std::uint64_t file_count = 0;
    std::uint64_t line_count = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    std::string sha256;
    std::string content_base64;
    bool truncated = false;
};

// The bundle of the diagnostics log directory; the failure "诊断日志目录不可用" when there is
// none, or the compressor's text.
[[nodiscard]] Result<DiagnosticsLogBundle> export_diagnostics_bundle();
// The same over a given directory.
[[nodiscard]] Result<DiagnosticsLogBundle> export_diagnostics_bundle_from(std::filesystem::path const& directory);
[[nodiscard]] nlohmann::json serialize_diagnostics_log_bundle(DiagnosticsLogBundle const& bundle);
// Redacts one parsed line in place: a user-data member name replaces the whole value.
void redact_bundle_value(nlohmann::json& value, std::optional<std::string_view> name);
// One gzip member (no name, time 0, OS byte 255) at level 6.
[[nodiscard]] Result<std::string> gzip_compress(std::string_view payload);

} // namespace tarvex::bug_report
