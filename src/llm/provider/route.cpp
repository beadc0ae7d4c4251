#include "llm/provider/route.hpp"

#include "core/json.hpp"
#include "llm/provider/json_forms.hpp"

namespace tarvex::llm::provider {

std::string access_mode_text(LlmAccessMode mode) { return mode == LlmAccessMode::Byok ? "byok" : "managed"; }

nlohmann::ordered_json model_route_json(ModelRoute const& route)
{
    nlohmann::ordered_json out;
    out["accessMode"] = access_mode_text(route.access_mode);
    out["providerId"] = route.provider_id;
    out["accountId"] = route.account_id ? nlohmann::ordered_json(*route.account_id) : nlohmann::ordered_json();
    out["modelId"] = route.model_id;
    return out;
}

Result<std::optional<ModelRoute>> resolve_llm_route(std::optional<std::string> access_mode,
                                                    std::optional<std::string> provider_id,
                                                    std::optional<std::string> account_id,
                                                    std::optional<std::string> model_id)
{
    if (!access_mode)
        return std::optional<ModelRoute>();
    LlmAccessMode mode;
    if (*access_mode == "byok")
        mode = LlmAccessMode::Byok;
    else if (*access_mode == "managed")
        mode = LlmAccessMode::Managed;
    else
        return std::unexpected(AppError::internal("损坏的 LLM access mode"));
    if (!provider_id)
        return std::unexpected(AppError::internal("LLM 路由缺少 Provider"));
    if (!model_id)
        return std::unexpected(AppError::internal("LLM 路由缺少模型"));
    return std::optional<ModelRoute>(
        ModelRoute{mode, std::move(*provider_id), std::move(account_id), std::move(*model_id)});
}

} // namespace tarvex::llm::provider

namespace tarvex {

using llm::provider::LlmAccessMode;

namespace {

// The variant reader's text, which the mode's reader gives whole.
TextResult<LlmAccessMode> access_mode_of_name(std::string const& name)
{
    if (name == "byok")
        return LlmAccessMode::Byok;
    if (name == "managed")
        return LlmAccessMode::Managed;
    return std::unexpected("unknown variant `" + name + "`, expected `byok` or `managed`");
}

} // namespace

TextResult<LlmAccessMode> JsonRead<LlmAccessMode>::read(json const& value)
{
    if (value.is_string())
        return access_mode_of_name(value.get<std::string>());
    if (value.is_object() && value.size() == 1) {
        auto only = value.begin();
        if (!only.value().is_null())
            return std::unexpected(invalid_type_text(only.value(), "unit variant"));
        return access_mode_of_name(only.key());
    }
    return std::unexpected(invalid_type_text(value, "string or map"));
}

TextResult<llm::provider::ModelRoute> JsonRead<llm::provider::ModelRoute>::read(json const& value)
{
    // The reading order and texts of the agent runtime's requests, which carry routes; unknown
    // keys are skipped. In the array form every place must be there, the account's too (null for
    // none).
    JsonStructReader reader(value, 4, {.map = {.record = "ModelRoute",
                                               .order = JsonRecordRules::Order::FirstFaultInWrittenOrder,
                                               .member_text = member_reason_only}});
    llm::provider::ModelRoute route;
    route.access_mode = reader.required<LlmAccessMode>("accessMode", json_member_reader<LlmAccessMode>());
    route.provider_id = reader.required<std::string>("providerId", json_member_reader<std::string>());
    route.account_id = reader.optional<std::string>("accountId", json_member_reader<std::string>());
    route.model_id = reader.required<std::string>("modelId", json_member_reader<std::string>());
    return reader.finish(std::move(route));
}

TextResult<llm::provider::UpsertProviderAccountRequest>
JsonRead<llm::provider::UpsertProviderAccountRequest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct UpsertProviderAccountRequest"));
    auto read_map = [](json const& member, auto const&, auto const&) { return llm::provider::read_string_map(member); };
    JsonRecordReader reader(value, {.record = "UpsertProviderAccountRequest"});
    llm::provider::UpsertProviderAccountRequest request;
    request.id = reader.optional<std::string>("id", json_member_reader<std::string>());
    request.provider_id = reader.required<std::string>("providerId", json_member_reader<std::string>());
    request.display_name = reader.required<std::string>("displayName", json_member_reader<std::string>());
    request.auth_kind = reader.required<std::string>("authKind", json_member_reader<std::string>());
    request.non_secret_config = reader.defaulted<llm::provider::StringMap>("nonSecretConfig", read_map);
    request.secret_values = reader.defaulted<llm::provider::StringMap>("secretValues", read_map);
    request.enabled = true;
    if (reader.find("enabled"))
        request.enabled = reader.template defaulted<bool>("enabled", json_member_reader<bool>());
    return reader.finish(std::move(request));
}

} // namespace tarvex
