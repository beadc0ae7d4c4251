#include "python_runtime/runtime_manifest.hpp"

#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"

namespace tarvex::python_runtime {

using nlohmann::json;

TextResult<PythonRuntimeManifest> decode_python_runtime_manifest(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document)
        return std::unexpected(document.error().message);
    if (!document->root.is_object())
        return std::unexpected(std::string("invalid type: expected struct PythonRuntimeManifest"));
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    PythonRuntimeManifest manifest;
    manifest.version = reader.required<std::string>("version", exact_member<std::string>);
    manifest.min_app_version = reader.required<std::string>("min_app_version", exact_member<std::string>);
    auto const* platforms = reader.find("platforms");
    if (!platforms) {
        (void)reader.required<std::string>("platforms", exact_member<std::string>);
        return reader.finish(std::move(manifest));
    }
    if (!platforms->is_object())
        return std::unexpected(invalid_type_text(*platforms, "a map"));
    for (auto const& [key, value] : platforms->items()) {
        if (!value.is_object())
            return std::unexpected("platform `" + key + "`: " + invalid_type_text(value, "struct PythonRuntimePlatform"));
        JsonRecordReader entry(value, json::json_pointer("/platforms") / key, *document);
        PythonRuntimePlatform platform;
        platform.url = entry.required<std::string>("url", exact_member<std::string>);
        platform.sha256 = entry.required<std::string>("sha256", exact_member<std::string>);
        platform.size = entry.required<std::uint64_t>("size", exact_member<std::uint64_t>);
        platform.executable = entry.required<std::string>("executable", exact_member<std::string>);
        platform.signature = entry.optional<std::string>("signature", exact_member<std::string>);
        if (auto failure = entry.error())
            return std::unexpected(std::move(*failure));
        manifest.platforms.insert_or_assign(key, std::move(platform));
    }
    return reader.finish(std::move(manifest));
}

Result<PythonRuntimePlatform> select_python_runtime_platform(PythonRuntimeManifest const& manifest, std::string_view key)
{
    if (auto found = manifest.platforms.find(key); found != manifest.platforms.end())
        return found->second;
    std::string published;
    for (auto const& [name, entry] : manifest.platforms)
        published += (published.empty() ? "" : ", ") + name;
    return std::unexpected(AppError::runtime_integrity("Python 运行时线上 manifest 缺少当前平台 " + std::string(key) +
                                                       "，已发布平台: " + (published.empty() ? "无" : published) +
                                                       "。请先发布该平台的 Tarvex 专用 Python Runtime 后重试。"));
}

Result<std::string> decode_signature_text(std::string_view text)
{
    auto decoded = install::decode_base64_text(text);
    if (decoded)
        return std::move(*decoded);
    auto const& failure = decoded.error();
    return std::unexpected(AppError::runtime_integrity(
        (failure.kind == install::Base64TextFailure::Kind::NotBase64 ? "Python 运行时签名 base64 无效: "
                                                                     : "Python 运行时签名不是 UTF-8: ") +
        failure.detail));
}

} // namespace tarvex::python_runtime
