#include "agent_runtime/package_records.hpp"

#include "core/time_text.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::agent_runtime {

using nlohmann::json;

namespace {

nlohmann::ordered_json scope_json(PackageScope scope) { return std::string(package_scope_name(scope)); }

} // namespace

nlohmann::ordered_json agent_package_record_json(AgentPackageRecord const& record)
{
    nlohmann::ordered_json out;
    out["packageId"] = record.package_id;
    out["source"] = record.source;
    out["scope"] = scope_json(record.scope);
    out["enabled"] = record.enabled;
    out["filtered"] = record.filtered;
    out["installedPath"] = record.installed_path ? nlohmann::ordered_json(*record.installed_path) : nullptr;
    out["compatibility"] = record.compatibility;
    return out;
}

Result<AgentPackageRecord> validate_package_record(json const& value)
{
    auto member = [&value](char const* key) -> json const* {
        if (!value.is_object())
            return nullptr;
        auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    auto const* source = member("source");
    if (!source || !source->is_string() || source->get_ref<std::string const&>().empty())
        return std::unexpected(AppError::runtime_unavailable("Pi package record has no source"));
    auto const* scope_text = member("scope");
    std::optional<PackageScope> scope;
    if (scope_text && scope_text->is_string())
        scope = package_scope_of(scope_text->get_ref<std::string const&>());
    if (!scope)
        return std::unexpected(AppError::runtime_unavailable("Pi package record has an invalid scope"));
    AgentPackageRecord record;
    record.source = source->get<std::string>();
    record.scope = *scope;
    record.package_id = std::string(package_scope_name(*scope)) + ":" + record.source;
    if (auto const* enabled = member("enabled"); enabled && enabled->is_boolean())
        record.enabled = enabled->get<bool>();
    if (auto const* filtered = member("filtered"); filtered && filtered->is_boolean())
        record.filtered = filtered->get<bool>();
    if (auto const* path = member("installedPath"); path && path->is_string())
        record.installed_path = path->get<std::string>();
    return record;
}

Result<std::vector<AgentPackageRecord>> read_package_list(json const& result)
{
    auto packages = result.is_object() ? result.find("packages") : result.end();
    if (!result.is_object() || packages == result.end() || !packages->is_array())
        return std::unexpected(AppError::runtime_unavailable("Pi package bridge returned no package list"));
    std::vector<AgentPackageRecord> out;
    for (auto const& element : *packages)
        out.push_back(TRY(validate_package_record(element)));
    return out;
}

Result<AgentPackageRecord> read_bridge_package(json const& result)
{
    auto package = result.is_object() ? result.find("package") : result.end();
    if (!result.is_object() || package == result.end() || package->is_null())
        return std::unexpected(AppError::runtime_unavailable("Pi package bridge returned no package record"));
    return validate_package_record(*package);
}

Result<std::pair<PackageScope, std::string>> validate_package_mutation(std::string_view package_id)
{
    auto colon = package_id.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(AppError::invalid_input("invalid Pi package identifier"));
    auto scope = package_scope_of(package_id.substr(0, colon));
    if (!scope)
        return std::unexpected(AppError::invalid_input("invalid Pi package scope"));
    auto source = package_id.substr(colon + 1);
    if (source.empty() || source.size() > package_source_max_bytes ||
        source.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(AppError::invalid_input("invalid Pi package source"));
    return std::pair{*scope, std::string(source)};
}

Result<void> require_project_scope_session(PackageScope scope, std::optional<std::string> const& session_id)
{
    if (scope == PackageScope::Project && !session_id)
        return std::unexpected(AppError::invalid_input("project-scoped Pi packages require a chat session workspace"));
    return {};
}

json package_event_payload(std::string_view operation, AgentPackageRecord const* record,
                           std::optional<std::string> const& fallback_package_id)
{
    // nlohmann::json keeps its keys sorted, which is the byte order the payload is written in.
    json payload;
    payload["version"] = package_event_version;
    payload["packageId"] = record ? record->package_id : fallback_package_id.value_or(std::string());
    payload["operation"] = operation;
    payload["record"] = record ? json(agent_package_record_json(*record)) : json(nullptr);
    payload["errorCode"] = nullptr;
    payload["emittedAt"] = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    return payload;
}

void emit_package_event(shell::AppHandle& app, std::string_view operation, AgentPackageRecord const* record,
                        std::optional<std::string> const& fallback_package_id)
{
    app.emit(package_event_name, package_event_payload(operation, record, fallback_package_id));
}

} // namespace tarvex::agent_runtime
