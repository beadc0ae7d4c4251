#include "agent_runtime/binding_records.hpp"

#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/provider/json_forms.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tarvex::agent_runtime {
namespace {

constexpr std::array<std::string_view, 5> bind_request_keys{"sessionId", "modelRoute", "preferredPluginIds",
                                                           "permissionMode", "responseLocale"};

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

} // namespace

nlohmann::ordered_json agent_session_binding_json(AgentSessionBinding const& binding)
{
    nlohmann::ordered_json out;
    out["sessionId"] = binding.session_id;
    out["runtimeSessionId"] = binding.runtime_session_id;
    out["snapshotId"] = binding.snapshot_id;
    out["snapshotSha256"] = binding.snapshot_sha256;
    out["modelRoute"] = llm::provider::model_route_json(binding.model_route);
    out["status"] = binding.status;
    out["boundAt"] = binding.bound_at;
    out["lastUsedAt"] = binding.last_used_at ? nlohmann::ordered_json(*binding.last_used_at) : nullptr;
    return out;
}

Result<void> validate_chat_session_id(std::string_view session_id)
{
    if (blank(session_id) || session_id.size() > max_chat_session_id_bytes)
        return std::unexpected(AppError::invalid_input("invalid chat session id"));
    return {};
}

Result<std::string> validate_response_locale(std::string_view locale)
{
    if (locale == "zh-CN" || locale == "en-US")
        return std::string(locale);
    return std::unexpected(AppError::invalid_input("agent response locale must be zh-CN or en-US"));
}

std::string binding_time_now() { return rfc3339_utc_now(UtcDesignator::ZeroOffset); }

} // namespace tarvex::agent_runtime

namespace tarvex {

TextResult<agent_runtime::SessionBindRequest>
JsonRead<agent_runtime::SessionBindRequest>::read(json const& value)
{
    using agent_runtime::bind_request_keys;
    // A field with a default may be left off the array's end only with all after it.
    JsonStructReader reader(value, bind_request_keys.size(),
                            {.map = agent_runtime::agent_request_rules("SessionBindRequest", bind_request_keys)});
    agent_runtime::SessionBindRequest request;
    request.session_id = reader.required<std::string>("sessionId", json_member_reader<std::string>());
    request.model_route = reader.required<llm::provider::ModelRoute>(
        "modelRoute", json_member_reader<llm::provider::ModelRoute>());
    request.preferred_plugin_ids = reader.defaulted<std::vector<std::string>>(
        "preferredPluginIds", json_member_reader<std::vector<std::string>>());
    request.permission_mode = reader.defaulted<config::ChatPermissionMode>(
        "permissionMode", json_member_reader<config::ChatPermissionMode>(), config::ChatPermissionMode::FullAccess);
    request.response_locale =
        reader.required<std::string>("responseLocale", json_member_reader<std::string>());
    return reader.finish(std::move(request));
}

} // namespace tarvex
