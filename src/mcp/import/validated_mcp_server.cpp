#include "mcp/import/validated_mcp_server.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/text.hpp"

namespace tarvex::mcp {

namespace {

bool is_credential_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A member name may hold any character but the C0 and C1 controls and DEL.
bool is_valid_member_name(std::string_view name)
{
    if (name.empty() || name.size() > max_mcp_credential_name_bytes)
        return false;
    for (std::size_t at = 0; at < name.size();) {
        auto const c = utf8_char_at(name, at);
        if (c.value < 0x20 || (c.value >= 0x7f && c.value <= 0x9f))
            return false;
        at += c.length;
    }
    return true;
}

nlohmann::json binding_description(CredentialMap const& map)
{
    nlohmann::json out = nlohmann::json::object();
    for (auto const& [name, binding] : map) {
        if (auto const* reference = std::get_if<CredentialReference>(&binding))
            out[name] = reference->name;
        else
            out[name] = "<literal>";
    }
    return out;
}

bool has_literal(CredentialMap const& map)
{
    return std::any_of(map.begin(), map.end(),
                       [](auto const& member) { return std::holds_alternative<CredentialLiteral>(member.second); });
}

std::map<std::string, std::string> literal_texts(CredentialMap const& map)
{
    std::map<std::string, std::string> out;
    for (auto const& [name, binding] : map)
        if (auto const* literal = std::get_if<CredentialLiteral>(&binding))
            out.emplace(name, literal->text);
    return out;
}

} // namespace

std::string_view validated_transport_word(ValidatedMcpTransport const& transport)
{
    static constexpr std::string_view words[] = {"stdio", "http", "sse"};
    static_assert(std::variant_size_v<ValidatedMcpTransport> == std::size(words));
    return words[transport.index()];
}

CredentialMap const* validated_transport_headers(ValidatedMcpTransport const& transport)
{
    if (auto const* http = std::get_if<ValidatedHttpTransport>(&transport))
        return &http->headers;
    if (auto const* sse = std::get_if<ValidatedSseTransport>(&transport))
        return &sse->headers;
    return nullptr;
}

std::optional<std::string> parse_credential_placeholder(std::string_view text)
{
    auto const candidate = trim_unicode_whitespace(text);
    if (candidate.size() < 2)
        return std::nullopt;
    std::string_view name;
    if (candidate.starts_with("${") && candidate.size() > 2 && candidate.ends_with("}"))
        name = candidate.substr(2, candidate.size() - 3);
    else if (candidate.starts_with("$env:"))
        name = candidate.substr(5);
    else
        return std::nullopt;
    if (name.empty() || name.size() > max_mcp_credential_name_bytes ||
        !std::all_of(name.begin(), name.end(), is_credential_name_char))
        return std::nullopt;
    return std::string(name);
}

McpValidated<CredentialBinding> parse_credential_entry(std::string_view name, nlohmann::json const& value,
                                                       bool agent_origin)
{
    if (!is_valid_member_name(name))
        return std::unexpected("invalid_credential_name");
    // A NUL would end an environment value or a header there: the server would get another text.
    if (!value.is_string() || value.get_ref<std::string const&>().size() > max_mcp_credential_value_bytes ||
        !is_system_text(value.get_ref<std::string const&>()))
        return std::unexpected("invalid_credential_value");
    auto const& text = value.get_ref<std::string const&>();
    if (auto reference = parse_credential_placeholder(text))
        return CredentialReference{std::move(*reference)};
    if (agent_origin)
        return std::unexpected("agent_literal_credential_rejected");
    return CredentialLiteral{text};
}

McpValidated<CredentialMap> parse_credential_map(nlohmann::json const* value, bool agent_origin)
{
    CredentialMap map;
    if (!value)
        return map;
    if (!value->is_object())
        return std::unexpected("credential_map_not_object");
    if (value->size() > max_mcp_credentials)
        return std::unexpected("too_many_credentials");
    for (auto const& [name, member] : value->items()) { // byte order of the names
        auto binding = parse_credential_entry(name, member, agent_origin);
        if (!binding)
            return std::unexpected(binding.error());
        map.emplace(name, std::move(*binding));
    }
    return map;
}

CredentialTargets collect_credential_targets(CredentialMap const& env, ValidatedMcpTransport const& transport)
{
    CredentialTargets targets;
    for (auto const& [name, binding] : env)
        if (auto const* reference = std::get_if<CredentialReference>(&binding))
            targets[reference->name].push_back(name);
    if (auto const* headers = validated_transport_headers(transport))
        for (auto const& [name, binding] : *headers)
            if (auto const* reference = std::get_if<CredentialReference>(&binding))
                targets[reference->name].push_back(std::string(mcp_header_target_prefix) + name);
    for (auto& [name, list] : targets) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return targets;
}

std::string mcp_launch_description(std::string_view server_id, ValidatedMcpTransport const& transport,
                                   CredentialMap const& env, bool auto_connect, bool disabled)
{
    nlohmann::json description_transport;
    bool literal = has_literal(env);
    if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&transport)) {
        description_transport = {{"args", stdio->args},
                                 {"command", stdio->command},
                                 {"cwd", stdio->cwd ? nlohmann::json(*stdio->cwd) : nlohmann::json(nullptr)},
                                 {"type", "stdio"}};
    } else {
        auto const& headers = *validated_transport_headers(transport);
        literal = literal || has_literal(headers);
        auto const& url = std::holds_alternative<ValidatedHttpTransport>(transport)
                              ? std::get<ValidatedHttpTransport>(transport).url
                              : std::get<ValidatedSseTransport>(transport).url;
        description_transport = {{"headerBindings", binding_description(headers)},
                                 {"type", validated_transport_word(transport)},
                                 {"url", url}};
    }
    nlohmann::json const description = {
        {"autoConnect", auto_connect},
        {"disabled", disabled},
        {"envBindings", binding_description(env)},
        // A literal's text never enters the description, so a fresh revision stands for it: the
        // server is then never taken for unchanged.
        {"literalRevision", literal ? nlohmann::json(new_uuid_v4()) : nlohmann::json(nullptr)},
        {"name", server_id},
        {"transport", std::move(description_transport)},
        {"version", 1},
    };
    return write_canonical_json(description);
}

std::string compute_launch_fingerprint(std::string_view server_id, ValidatedMcpTransport const& transport,
                                       CredentialMap const& env, bool auto_connect, bool disabled)
{
    auto const digest = sha256(mcp_launch_description(server_id, transport, env, auto_connect, disabled));
    return hex_lower(digest);
}

McpServerConfig build_imported_server_config(ValidatedMcpServer const& server)
{
    McpServerConfig config;
    config.name = server.server_name;
    if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&server.transport))
        config.transport = McpStdioTransport{stdio->command, stdio->args, stdio->cwd};
    else if (auto const* http = std::get_if<ValidatedHttpTransport>(&server.transport))
        config.transport = McpStreamableHttpTransport{http->url, literal_texts(http->headers), std::nullopt};
    else {
        auto const& sse = std::get<ValidatedSseTransport>(server.transport);
        config.transport = McpSseTransport{sse.url, literal_texts(sse.headers)};
    }
    config.env = literal_texts(server.env);
    config.auto_connect = server.auto_connect;
    config.tool_security_policy = McpToolSecurityPolicy::AllAsk;
    return config;
}

} // namespace tarvex::mcp
