#include "platform_node_runtime/manifest.hpp"

#include "core/archive.hpp"
#include "core/json_read.hpp"
#include "platform_node_runtime/json_members.hpp"
#include "core/text.hpp"
#include "platform_node_runtime/files.hpp"

#include <algorithm>

namespace tarvex::platform_node_runtime {

namespace {

constexpr std::string_view step = "resource_manifest";

PlatformNodeRuntimeError fail(std::string_view code, std::string message) {
    return node_runtime_failure(code, step, std::move(message));
}

JsonReadResult<RuntimeVersion> read_runtime_version(json const& value, json::json_pointer const&, JsonDocument const&) {
    if (value.is_string()) {
        return RuntimeVersion{value.get<std::string>()};
    }
    if (value.is_number_unsigned()) {
        return RuntimeVersion{value.get<std::uint64_t>()};
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum RuntimeVersion"));
}

JsonReadResult<std::map<std::string, std::string>> read_dependencies(json const& value, json::json_pointer const&,
                                                                    JsonDocument const&) {
    if (!value.is_object()) {
        return std::unexpected(invalid_type_text(value, "a map"));
    }
    std::map<std::string, std::string> dependencies;
    for (auto const& [name, version] : value.items()) {
        if (!version.is_string()) {
            return std::unexpected(invalid_type_text(version, "a string"));
        }
        dependencies[name] = version.get<std::string>();
    }
    return dependencies;
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return hex_digit_value(c) >= 0; });
}

} // namespace

std::expected<PlatformNodeRuntimeManifest, PlatformNodeRuntimeError>
parse_node_runtime_manifest(std::string_view bytes, std::string_view target) {
    auto invalid = [](std::string_view description) {
        return std::unexpected(fail("manifest_invalid", "Platform Node manifest 无效: " + std::string(description)));
    };
    // The parser would skip a byte-order mark; the file format does not allow one.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return invalid("expected value at line 1 column 1");
    }
    auto document = parse_json_document(bytes);
    if (!document) {
        return invalid(document.error().message);
    }
    if (!document->root.is_object()) {
        return invalid(invalid_type_text(document->root, "struct PlatformNodeRuntimeManifest"));
    }
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    PlatformNodeRuntimeManifest manifest;
    manifest.schema_version = reader.required<std::uint32_t>("schemaVersion", exact_member<std::uint32_t>);
    manifest.runtime_version = reader.required<RuntimeVersion>("runtimeVersion", read_runtime_version);
    manifest.target = reader.required<std::string>("target", exact_member<std::string>);
    manifest.node_version = reader.required<std::string>("nodeVersion", exact_member<std::string>);
    manifest.archive = reader.required<std::string>("archive", exact_member<std::string>);
    manifest.archive_sha256 = reader.required<std::string>("archiveSha256", exact_member<std::string>);
    manifest.archive_size = reader.required<std::uint64_t>("archiveSize", exact_member<std::uint64_t>);
    manifest.node_executable = reader.required<std::string>("nodeExecutable", exact_member<std::string>);
    manifest.node_modules_path = reader.required<std::string>("nodeModulesPath", exact_member<std::string>);
    manifest.npm_cli_path = reader.required<std::string>("npmCliPath", exact_member<std::string>);
    manifest.ready_marker = reader.required<std::string>("readyMarker", exact_member<std::string>);
    manifest.dependencies =
        reader.required<std::map<std::string, std::string>>("dependencies", read_dependencies);
    if (auto error = reader.error()) {
        return invalid(*error);
    }

    if (manifest.schema_version != 1) {
        return std::unexpected(fail("manifest_schema_unsupported", "Platform Node manifest schemaVersion 不受支持"));
    }
    if (manifest.target != target) {
        return std::unexpected(fail("manifest_target_mismatch", "Platform Node manifest 平台与当前应用不匹配"));
    }
    if (runtime_version_text(manifest.runtime_version).empty() ||
        trim_unicode_whitespace(manifest.node_version).empty()) {
        return std::unexpected(
            fail("manifest_version_missing", "Platform Node manifest 缺少 runtimeVersion 或 nodeVersion"));
    }
    if (manifest.archive_size == 0 || !is_hex_digest(manifest.archive_sha256)) {
        return std::unexpected(fail("manifest_archive_metadata_invalid", "Platform Node manifest archive 元数据无效"));
    }
    std::pair<std::string_view, std::string const*> const paths[] = {
        {"archive", &manifest.archive},
        {"nodeExecutable", &manifest.node_executable},
        {"nodeModulesPath", &manifest.node_modules_path},
        {"npmCliPath", &manifest.npm_cli_path},
        {"readyMarker", &manifest.ready_marker},
    };
    for (auto const& [key, value] : paths) {
        if (!is_safe_relative_path(*value)) {
            return std::unexpected(
                fail("manifest_path_unsafe", "Platform Node manifest " + std::string(key) + " 路径不安全"));
        }
    }
    for (auto const name : required_node_dependencies) {
        auto const found = manifest.dependencies.find(std::string(name));
        if (found == manifest.dependencies.end() || trim_unicode_whitespace(found->second).empty()) {
            return std::unexpected(
                fail("manifest_dependency_missing", "Platform Node manifest 缺少依赖 " + std::string(name)));
        }
    }
    return manifest;
}

std::expected<PlatformNodeRuntimeManifest, PlatformNodeRuntimeError>
read_node_runtime_manifest(std::filesystem::path const& resource_root, std::string_view target) {
    auto const path = resource_root / target / manifest_file_name;
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        return std::unexpected(
            node_runtime_io_failure("manifest_missing", step, "读取 Platform Node manifest 失败", bytes.error()));
    }
    return parse_node_runtime_manifest(*bytes, target);
}

} // namespace tarvex::platform_node_runtime
