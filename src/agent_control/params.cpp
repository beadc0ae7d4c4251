#include "agent_control/params.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <sys/stat.h>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::agent_control {

namespace {

enum class FieldType { Text, Flag, Count, TextList, Value, OptionalText, OptionalValue, Routes };

struct FieldSpec {
    std::string_view key;
    FieldType type;
    bool required;
};

using Fields = std::vector<std::optional<json>>;

AppError unreadable(std::string text) { return AppError::serialization(std::move(text)); }

Result<void> check_type(FieldSpec const& field, json const& value);

Result<CredentialRoute> read_route(json const& value);

Result<void> check_type(FieldSpec const& field, json const& value)
{
    bool ok = false;
    switch (field.type) {
    case FieldType::Text:
        ok = value.is_string();
        break;
    case FieldType::Flag:
        ok = value.is_boolean();
        break;
    case FieldType::Count:
        // Fractions and exponents read as floating point; a negative integer is refused.
        ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
        break;
    case FieldType::TextList:
        ok = value.is_array();
        if (ok)
            for (auto const& item : value)
                ok = ok && item.is_string();
        break;
    case FieldType::Value:
    case FieldType::OptionalValue:
        ok = true;
        break;
    case FieldType::OptionalText:
        ok = value.is_string() || value.is_null();
        break;
    case FieldType::Routes:
        ok = value.is_array();
        if (ok)
            for (auto const& item : value) {
                auto route = read_route(item);
                if (!route)
                    return std::unexpected(route.error());
            }
        break;
    }
    if (!ok)
        return std::unexpected(unreadable(std::string(field.key) + ": " + invalid_type_text(value, "its type")));
    return {};
}

// The values of the record's fields, in declaration order; none where absent (null counts as
// absent for the optional kinds).
Result<Fields> read_fields(json const& params, std::span<FieldSpec const> fields, std::size_t required_leading)
{
    Fields out(fields.size());
    if (params.is_object()) {
        // nlohmann keeps object keys in byte order: the order the record is read in.
        for (auto const& [key, value] : params.items()) {
            std::size_t index = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].key == key)
                    index = i;
            if (index == fields.size())
                return std::unexpected(unreadable("unknown field `" + key + "`"));
            TRY(check_type(fields[index], value));
            out[index] = value;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !out[i])
                return std::unexpected(unreadable("missing field `" + std::string(fields[i].key) + "`"));
    } else if (params.is_array()) {
        if (params.size() < required_leading || params.size() > fields.size())
            return std::unexpected(unreadable("invalid length " + std::to_string(params.size())));
        for (std::size_t i = 0; i < params.size(); ++i) {
            TRY(check_type(fields[i], params[i]));
            out[i] = params[i];
        }
    } else {
        return std::unexpected(unreadable(invalid_type_text(params, "a map or a sequence")));
    }
    // Optional kinds read null as absent.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (out[i] && out[i]->is_null() &&
            (fields[i].type == FieldType::OptionalText || fields[i].type == FieldType::OptionalValue))
            out[i].reset();
    return out;
}

std::string text(Fields const& fields, std::size_t index) { return fields[index] ? fields[index]->get<std::string>() : ""; }
std::optional<std::string> optional_text(Fields const& fields, std::size_t index)
{
    if (!fields[index])
        return std::nullopt;
    return fields[index]->get<std::string>();
}
std::vector<std::string> text_list(Fields const& fields, std::size_t index)
{
    std::vector<std::string> out;
    if (fields[index])
        for (auto const& item : *fields[index])
            out.push_back(item.get<std::string>());
    return out;
}
bool flag(Fields const& fields, std::size_t index) { return fields[index] && fields[index]->get<bool>(); }

constexpr std::array route_fields{FieldSpec{"providerId", FieldType::Text, true},
                                  FieldSpec{"accountId", FieldType::Text, true}};

Result<CredentialRoute> read_route(json const& value)
{
    auto fields = TRY(read_fields(value, route_fields, 2));
    return CredentialRoute{text(fields, 0), text(fields, 1)};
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
    static constexpr std::array wanted{FieldSpec{"query", FieldType::Text, true}, FieldSpec{"limit", FieldType::Count, false}};
    auto fields = TRY(read_fields(params, wanted, 1));
    ToolSearchParams out{text(fields, 0)};
    if (fields[1])
        out.limit = fields[1]->is_number_unsigned() ? fields[1]->get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(fields[1]->get<std::int64_t>());
    return out;
}

Result<ToolRouteParams> read_tool_route_params(json const& params)
{
    static constexpr std::array wanted{FieldSpec{"prompt", FieldType::Text, true},
                                     FieldSpec{"recentUserPrompts", FieldType::TextList, false}};
    auto fields = TRY(read_fields(params, wanted, 1));
    return ToolRouteParams{text(fields, 0), text_list(fields, 1)};
}

Result<ToolCallParams> read_tool_call_params(json const& params)
{
    static constexpr std::array wanted{
        FieldSpec{"name", FieldType::Text, true},          FieldSpec{"callId", FieldType::Text, true},
        FieldSpec{"capabilityId", FieldType::Text, true},  FieldSpec{"schemaHash", FieldType::Text, true},
        FieldSpec{"approvalGranted", FieldType::Flag, true}, FieldSpec{"arguments", FieldType::Value, false}};
    auto fields = TRY(read_fields(params, wanted, 5));
    return ToolCallParams{text(fields, 0), text(fields, 1), text(fields, 2), text(fields, 3), flag(fields, 4),
                          fields[5] ? *fields[5] : json(nullptr)};
}

Result<ToolCancelParams> read_tool_cancel_params(json const& params)
{
    static constexpr std::array wanted{FieldSpec{"callId", FieldType::Text, true}};
    auto fields = TRY(read_fields(params, wanted, 1));
    return ToolCancelParams{text(fields, 0)};
}

Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(json const& params)
{
    static constexpr std::array wanted{
        FieldSpec{"name", FieldType::Text, true},         FieldSpec{"callId", FieldType::Text, true},
        FieldSpec{"capabilityId", FieldType::Text, true}, FieldSpec{"schemaHash", FieldType::Text, true},
        FieldSpec{"approved", FieldType::Flag, true},     FieldSpec{"contextId", FieldType::OptionalText, false}};
    auto fields = TRY(read_fields(params, wanted, 5));
    return ToolApprovalDecisionParams{text(fields, 0), text(fields, 1), text(fields, 2),
                                      text(fields, 3), flag(fields, 4), optional_text(fields, 5)};
}

Result<ProjectTrustUiPrompt> read_project_trust_prompt(json const& params)
{
    static constexpr std::array wanted{
        FieldSpec{"cwd", FieldType::Text, true},           FieldSpec{"uiMethod", FieldType::Text, true},
        FieldSpec{"title", FieldType::Text, true},         FieldSpec{"options", FieldType::TextList, false},
        FieldSpec{"message", FieldType::OptionalText, false}, FieldSpec{"placeholder", FieldType::OptionalText, false},
        FieldSpec{"notifyType", FieldType::OptionalText, false}};
    auto fields = TRY(read_fields(params, wanted, 3));
    return ProjectTrustUiPrompt{text(fields, 0),          text(fields, 1),          text(fields, 2),
                                text_list(fields, 3),     optional_text(fields, 4), optional_text(fields, 5),
                                optional_text(fields, 6)};
}

Result<ListCredentialParams> read_list_credential_params(json const& params)
{
    static constexpr std::array wanted{FieldSpec{"routes", FieldType::Routes, true}};
    auto fields = TRY(read_fields(params, wanted, 1));
    ListCredentialParams out;
    for (auto const& item : *fields[0])
        out.routes.push_back(TRY(read_route(item)));
    return out;
}

Result<CredentialRoute> read_route_params(json const& params) { return read_route(params); }

Result<LeaseParams> read_lease_params(json const& params)
{
    static constexpr std::array wanted{FieldSpec{"leaseId", FieldType::Text, true},
                                     FieldSpec{"providerId", FieldType::OptionalText, false},
                                     FieldSpec{"accountId", FieldType::OptionalText, false}};
    auto fields = TRY(read_fields(params, wanted, 1));
    return LeaseParams{text(fields, 0), optional_text(fields, 1), optional_text(fields, 2)};
}

Result<CommitCredentialParams> read_commit_credential_params(json const& params)
{
    static constexpr std::array wanted{
        FieldSpec{"providerId", FieldType::Text, true}, FieldSpec{"accountId", FieldType::Text, true},
        FieldSpec{"leaseId", FieldType::Text, true},    FieldSpec{"changed", FieldType::Flag, true},
        FieldSpec{"credential", FieldType::OptionalValue, false}};
    auto fields = TRY(read_fields(params, wanted, 4));
    return CommitCredentialParams{text(fields, 0), text(fields, 1), text(fields, 2), flag(fields, 3), fields[4]};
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
