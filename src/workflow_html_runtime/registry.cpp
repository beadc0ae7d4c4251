#include "workflow_html_runtime/registry.hpp"

#include <system_error>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"

namespace tarvex::workflow_html_runtime {

namespace {

using nlohmann::json;

// A member reader: its text goes whole into the registry's serialization error.
TextResult<std::vector<WorkflowHtmlRegisteredPackage>>
read_entries(json const& value, json::json_pointer const& where, JsonDocument const& document)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<WorkflowHtmlRegisteredPackage> entries;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto const& item = value[i];
        if (!item.is_object())
            return std::unexpected(invalid_type_text(item, "struct WorkflowHtmlRegisteredPackage"));
        JsonRecordReader reader(item, where / i, document);
        WorkflowHtmlRegisteredPackage entry;
        entry.workflow_id = reader.required<std::string>("workflow_id", exact_member<std::string>);
        entry.package_dir = reader.required<std::string>("package_dir", exact_member<std::string>);
        entry.manifest_sha256 = reader.required<std::string>("manifest_sha256", exact_member<std::string>);
        entry.python_sha256 = reader.optional<std::string>("python_sha256", exact_member<std::string>);
        auto read = reader.finish(std::move(entry));
        if (!read)
            return std::unexpected(std::move(read).error());
        entries.push_back(std::move(*read));
    }
    return entries;
}

} // namespace

std::filesystem::path workflow_html_registry_path(std::filesystem::path const& data_dir)
{
    return data_dir / "workflow-html-runtime" / "packages.json";
}

Result<WorkflowHtmlPackageRegistry> parse_workflow_html_registry(std::string_view text)
{
    auto parsed = parse_json_document(text);
    if (!parsed)
        return std::unexpected(AppError::serialization(std::move(parsed).error().message));
    if (!parsed->root.is_object())
        return std::unexpected(
            AppError::serialization(invalid_type_text(parsed->root, "struct WorkflowHtmlPackageRegistry")));
    JsonRecordReader reader(parsed->root, json::json_pointer(), *parsed);
    WorkflowHtmlPackageRegistry registry;
    registry.packages = reader.required<std::vector<WorkflowHtmlRegisteredPackage>>("packages", read_entries);
    auto read = reader.finish(std::move(registry));
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

Result<WorkflowHtmlPackageRegistry> read_workflow_html_registry(std::filesystem::path const& data_dir)
{
    auto path = workflow_html_registry_path(data_dir);
    // Opened without waiting and judged as opened: every step's head reads it, so a FIFO or a
    // giant in its place must cost nothing.
    auto bytes = read_regular_file(path, registry_read_limit);
    if (!bytes && bytes.error().kind() == AppErrorKind::Io && bytes.error().io_kind() == IoErrorKind::NotFound)
        return WorkflowHtmlPackageRegistry{};
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    return parse_workflow_html_registry(*bytes);
}

std::string serialize_workflow_html_registry(WorkflowHtmlPackageRegistry const& registry)
{
    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    for (auto const& entry : registry.packages) {
        nlohmann::ordered_json item;
        item["workflow_id"] = entry.workflow_id;
        item["package_dir"] = entry.package_dir;
        item["manifest_sha256"] = entry.manifest_sha256;
        if (entry.python_sha256)
            item["python_sha256"] = *entry.python_sha256;
        packages.push_back(std::move(item));
    }
    nlohmann::ordered_json root;
    root["packages"] = std::move(packages);
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> register_workflow_html_package(std::filesystem::path const& data_dir,
                                            std::filesystem::path const& package_dir,
                                            WorkflowHtmlManifest const& manifest, std::string python_sha256)
{
    auto registry = TRY(read_workflow_html_registry(data_dir));
    auto key = workflow_html_package_dir_key(package_dir);
    std::erase_if(registry.packages, [&](auto const& entry) { return entry.package_dir == key; });
    registry.packages.push_back({manifest.id, key, workflow_html_manifest_sha256(manifest), std::move(python_sha256)});
    auto path = workflow_html_registry_path(data_dir);
    TRY(ensure_private_directory(path.parent_path()));
    return write_file_atomically(path, serialize_workflow_html_registry(registry), private_file_mode);
}

} // namespace tarvex::workflow_html_runtime
