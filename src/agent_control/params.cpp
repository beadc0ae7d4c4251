#include "agent_control/params.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <sys/stat.h>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::agent_control {

namespace {

// A field reader's result: the failure is its text, which unreadable_or gives whole as its
// serialization error.
template <class T>
using Field = TextResult<T>;
template <class T>
using FieldReader = Field<T> (*)(json const& value, std::string_view key);

// Field readers word their own failures: a route inside "routes" fails with the route's text.
std::string wrong_type(json const& value, std::string_view key)
{
    return std::string(key) + ": " + invalid_type_text(value, "its type");
}

Field<std::string> text(json const& value, std::string_view key)
{
    if (!value.is_string())
        return std::unexpected(wrong_type(value, key));
    return value.get<std::string>();
}

Field<bool> flag(json const& value, std::string_view key)
{
    if (!value.is_boolean())
        return std::unexpected(wrong_type(value, key));
    return value.get<bool>();
}

// Fractions and exponents read as floating point; a negative integer is refused.
Field<std::uint64_t> count(json const& value, std::string_view key)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(wrong_type(value, key));
}

Field<std::vector<std::string>> text_list(json const& value, std::string_view key)
{
    if (!value.is_array())
        return std::unexpected(wrong_type(value, key));
    std::vector<std::string> out;
    for (auto const& item : value) {
        if (!item.is_string())
            return std::unexpected(wrong_type(value, key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Field<json> any_value(json const& value, std::string_view) { return value; }

Field<CredentialRoute> route(json const& value, std::string_view);

Field<std::vector<CredentialRoute>> route_list(json const& value, std::string_view key)
{
    if (!value.is_array())
        return std::unexpected(wrong_type(value, key));
    std::vector<CredentialRoute> out;
    for (auto const& item : value)
        out.push_back(TRY(route(item, key)));
    return out;
}

std::string bare_unknown_text(std::string_view key, std::span<std::string_view const>)
{
    return "unknown field `" + std::string(key) + "`";
}

// A parameter record in either form: a map read in written order (unknown keys refused, the
// first fault as written, then the first missing field), or an array of the fields in
// declaration order whose length is checked before any field.
class ParamsReader {
public:
    ParamsReader(json const& params, std::span<std::string_view const> keys, std::size_t required_leading)
        : reader_(params, keys.size(),
                  {.map = {.order = JsonRecordRules::Order::FirstFaultInWrittenOrder,
                           .member_text = member_reason_only,
                           .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
                           .known_keys = keys,
                           .unknown_text = bare_unknown_text},
                   .expected = "a map or a sequence"})
    {
        if (reader_.is_array() && (params.size() < required_leading || params.size() > keys.size()))
            reader_.fail("invalid length " + std::to_string(params.size()));
    }

    template <class T>
    T required(std::string_view key, FieldReader<T> read)
    {
        return reader_.required<T>(key, member(key, read));
    }

    // Absent when missing (or left off the array's end) or null.
    template <class T>
    std::optional<T> optional(std::string_view key, FieldReader<T> read)
    {
        auto const or_null = [key, read](json const& value, auto&&...) -> Field<std::optional<T>> {
            if (value.is_null())
                return std::nullopt;
            return read(value, key);
        };
        return reader_.defaulted<std::optional<T>>(key, or_null, std::nullopt);
    }

    // `fallback` when missing (or left off the array's end); null is refused.
    template <class T>
    T defaulted(std::string_view key, FieldReader<T> read, T fallback = T{})
    {
        return reader_.defaulted<T>(key, member(key, read), std::move(fallback));
    }

    template <class T>
    [[nodiscard]] Field<T> finish(T record) const
    {
        return reader_.finish(std::move(record));
    }

private:
    template <class T>
    static auto member(std::string_view key, FieldReader<T> read)
    {
        return [key, read](json const& value, auto&&...) { return read(value, key); };
    }

    JsonStructReader reader_;
};

template <class T>
Result<T> unreadable_or(Field<T> read)
{
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

constexpr std::string_view route_keys[] = {"providerId", "accountId"};

Field<CredentialRoute> route(json const& value, std::string_view)
{
    ParamsReader reader(value, route_keys, 2);
    CredentialRoute out;
    out.provider_id = reader.required("providerId", text);
    out.account_id = reader.required("accountId", text);
    return reader.finish(std::move(out));
}

std::size_t chars(std::string_view text) { return utf8_char_count(text); }

Result<void> refuse(bool ok, char const* message)
{
    if (!ok)
        return std::unexpected(AppError::validation(message));
    return {};
}

bool existing_absolute_directory(std::string const& path)
{
    if (path.empty() || path.front() != '/')
        return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode); // a link to a directory counts
}

bool ascii_id(std::string_view text)
{
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

} // namespace

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

Result<ToolSearchParams> read_tool_search_params(json const& params)
{
    static constexpr std::string_view keys[] = {"query", "limit"};
    ParamsReader reader(params, keys, 1);
    ToolSearchParams out;
    out.query = reader.required("query", text);
    out.limit = reader.defaulted("limit", count, out.limit);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ToolRouteParams> read_tool_route_params(json const& params)
{
    static constexpr std::string_view keys[] = {"prompt", "recentUserPrompts"};
    ParamsReader reader(params, keys, 1);
    ToolRouteParams out;
    out.prompt = reader.required("prompt", text);
    out.recent_user_prompts = reader.defaulted("recentUserPrompts", text_list);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ToolCallParams> read_tool_call_params(json const& params)
{
    static constexpr std::string_view keys[] = {"name",       "callId",          "capabilityId",
                                                "schemaHash", "approvalGranted", "arguments"};
    ParamsReader reader(params, keys, 5);
    ToolCallParams out;
    out.name = reader.required("name", text);
    out.call_id = reader.required("callId", text);
    out.capability_id = reader.required("capabilityId", text);
    out.schema_hash = reader.required("schemaHash", text);
    out.approval_granted = reader.required("approvalGranted", flag);
    out.arguments = reader.defaulted("arguments", any_value, json(nullptr));
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ToolCancelParams> read_tool_cancel_params(json const& params)
{
    static constexpr std::string_view keys[] = {"callId"};
    ParamsReader reader(params, keys, 1);
    ToolCancelParams out;
    out.call_id = reader.required("callId", text);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(json const& params)
{
    static constexpr std::string_view keys[] = {"name", "callId", "capabilityId", "schemaHash", "approved", "contextId"};
    ParamsReader reader(params, keys, 5);
    ToolApprovalDecisionParams out;
    out.name = reader.required("name", text);
    out.call_id = reader.required("callId", text);
    out.capability_id = reader.required("capabilityId", text);
    out.schema_hash = reader.required("schemaHash", text);
    out.approved = reader.required("approved", flag);
    out.context_id = reader.optional("contextId", text);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ProjectTrustUiPrompt> read_project_trust_prompt(json const& params)
{
    static constexpr std::string_view keys[] = {"cwd",     "uiMethod",    "title",     "options",
                                                "message", "placeholder", "notifyType"};
    ParamsReader reader(params, keys, 3);
    ProjectTrustUiPrompt out;
    out.cwd = reader.required("cwd", text);
    out.ui_method = reader.required("uiMethod", text);
    out.title = reader.required("title", text);
    out.options = reader.defaulted("options", text_list);
    out.message = reader.optional("message", text);
    out.placeholder = reader.optional("placeholder", text);
    out.notify_type = reader.optional("notifyType", text);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<ListCredentialParams> read_list_credential_params(json const& params)
{
    static constexpr std::string_view keys[] = {"routes"};
    ParamsReader reader(params, keys, 1);
    ListCredentialParams out;
    out.routes = reader.required("routes", route_list);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<CredentialRoute> read_route_params(json const& params) { return unreadable_or(route(params, {})); }

Result<LeaseParams> read_lease_params(json const& params)
{
    static constexpr std::string_view keys[] = {"leaseId", "providerId", "accountId"};
    ParamsReader reader(params, keys, 1);
    LeaseParams out;
    out.lease_id = reader.required("leaseId", text);
    out.provider_id = reader.optional("providerId", text);
    out.account_id = reader.optional("accountId", text);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<CommitCredentialParams> read_commit_credential_params(json const& params)
{
    static constexpr std::string_view keys[] = {"providerId", "accountId", "leaseId", "changed", "credential"};
    ParamsReader reader(params, keys, 4);
    CommitCredentialParams out;
    out.provider_id = reader.required("providerId", text);
    out.account_id = reader.required("accountId", text);
    out.lease_id = reader.required("leaseId", text);
    out.changed = reader.required("changed", flag);
    out.credential = reader.optional("credential", any_value);
    return unreadable_or(reader.finish(std::move(out)));
}

Result<void> check_tool_search_query(ToolSearchParams const& params)
{
    return refuse(!is_blank(params.query) && params.query.size() <= 4096, "tool search query is invalid");
}

Result<void> validate_tool_route_context(ToolRouteParams const& params)
{
    constexpr char const* message = "tool route context is invalid";
    TRY(refuse(!is_blank(params.prompt) && chars(params.prompt) <= 4096, message));
    TRY(refuse(params.recent_user_prompts.size() <= 24, message));
    std::size_t total = 0;
    for (auto const& prompt : params.recent_user_prompts)
        total += chars(prompt);
    TRY(refuse(total <= 16384, message));
    for (auto const& prompt : params.recent_user_prompts)
        TRY(refuse(!is_blank(prompt) && chars(prompt) <= 4096, message));
    return {};
}

Result<void> check_tool_call_names(ToolCallParams const& params)
{
    return refuse(!is_blank(params.name) && !is_blank(params.call_id), "tool name and call id must not be empty");
}

Result<void> check_tool_approval_decision(ToolApprovalDecisionParams const& params)
{
    constexpr char const* message = "invalid host tool approval decision";
    TRY(refuse(!is_blank(params.name) && !is_blank(params.call_id), message));
    if (params.context_id) {
        auto const& id = *params.context_id;
        TRY(refuse(!id.empty() && id.size() <= 128 && ascii_id(id), message));
    }
    return {};
}

Result<void> validate_project_trust_prompt(ProjectTrustUiPrompt const& prompt)
{
    TRY(refuse(existing_absolute_directory(prompt.cwd), "project trust cwd must be an existing absolute directory"));
    TRY(refuse(!is_blank(prompt.title) && prompt.title.size() <= 16384, "project trust title is invalid"));
    constexpr char const* limits = "project trust prompt exceeds its limits";
    TRY(refuse(prompt.options.size() <= 64, limits));
    for (auto const& option : prompt.options)
        TRY(refuse(!is_blank(option) && option.size() <= 2048, limits));
    TRY(refuse(!prompt.message || prompt.message->size() <= 32768, limits));
    TRY(refuse(!prompt.placeholder || prompt.placeholder->size() <= 4096, limits));
    auto const& method = prompt.ui_method;
    bool ok = method == "input" || (method == "confirm" && prompt.message) ||
              (method == "select" && !prompt.options.empty()) ||
              (method == "notify" && (!prompt.notify_type || *prompt.notify_type == "info" ||
                                      *prompt.notify_type == "warning" || *prompt.notify_type == "error"));
    return refuse(ok, "project trust UI method is invalid");
}

Result<void> validate_credential_route(CredentialRoute const& route)
{
    return refuse(!is_blank(route.provider_id) && !is_blank(route.account_id), "credential route must not be empty");
}

Result<void> check_credential_payload_type(json const& credential)
{
    bool ok = false;
    if (credential.is_object()) {
        auto type = credential.find("type");
        ok = type != credential.end() && type->is_string() &&
             (type->get_ref<std::string const&>() == "api_key" || type->get_ref<std::string const&>() == "oauth");
    }
    return refuse(ok, "unsupported credential payload type");
}

} // namespace tarvex::agent_control
