#include "mcp/import/mcp_json_validation.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/install_url.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tarvex::mcp {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> entry_members = {"command",  "args",      "cwd",  "env",      "url",
                                                            "headers",  "transport", "type", "disabled", "autoConnect"};
constexpr std::array<std::string_view, 7> refused_headers = {"te",         "host",           "upgrade",
                                                             "trailer",    "connection",     "content-length",
                                                             "transfer-encoding"};

bool is_server_id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The token characters of HTTP (RFC 9110).
bool is_header_token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

McpValidated<void> check_header_name(std::string_view name)
{
    auto const lowered = ascii_lowercase(name);
    if (std::find(refused_headers.begin(), refused_headers.end(), lowered) != refused_headers.end() ||
        (lowered.size() >= 6 && lowered.starts_with("proxy-")))
        return std::unexpected("dangerous_header");
    if (!std::all_of(name.begin(), name.end(), is_header_token_char))
        return std::unexpected("invalid_header_name");
    return {};
}

McpValidated<bool> read_flag(json const& entry, std::string_view name, bool absent)
{
    auto const member = entry.find(name);
    if (member == entry.end())
        return absent;
    if (!member->is_boolean())
        return std::unexpected("invalid_field_type");
    return member->get<bool>();
}

json const* find_member(json const& entry, std::string_view name)
{
    auto const member = entry.find(name);
    return member == entry.end() ? nullptr : &*member;
}

bool is_remote_word(std::string_view word)
{
    return word == "sse" || word == "http" || word == "streamable_http" || word == "streamable-http";
}

} // namespace

bool is_absolute_import_path(std::string_view path) { return path.starts_with('/'); }

McpValidated<std::optional<std::string>> read_optional_string_field(json const& entry, std::string_view name)
{
    auto const* member = find_member(entry, name);
    if (!member)
        return std::optional<std::string>();
    if (!member->is_string() || member->get_ref<std::string const&>().empty())
        return std::unexpected("invalid_field_type");
    return std::optional<std::string>(member->get<std::string>());
}

McpValidated<void> validate_stdio_command(std::string_view command)
{
    auto const refused = std::unexpected("shell_command_rejected");
    if (command.size() > max_mcp_command_bytes)
        return refused;
    if (command.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return refused;
    if (command.find_first_of(";<>|") != std::string_view::npos)
        return refused;
    // A whole command line in one string; an absolute program path may hold blanks.
    if (!is_absolute_import_path(command)) {
        for (std::size_t at = 0; at < command.size();) {
            auto const c = utf8_char_at(command, at);
            if (is_unicode_whitespace(c.value))
                return refused;
            at += c.length;
        }
    }
    return {};
}

McpValidated<std::vector<std::string>> validate_mcp_server_args(json const* args)
{
    std::vector<std::string> out;
    if (!args)
        return out;
    if (!args->is_array())
        return std::unexpected("invalid_field_type");
    if (args->size() > max_mcp_server_args)
        return std::unexpected("too_many_args");
    out.reserve(args->size());
    for (auto const& arg : *args) {
        if (!arg.is_string())
            return std::unexpected("invalid_arg");
        auto const& text = arg.get_ref<std::string const&>();
        if (text.size() > max_mcp_command_bytes || !is_system_text(text))
            return std::unexpected("invalid_arg");
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> collect_explicit_dependency_overrides(std::vector<std::string> const& args)
{
    std::vector<std::string> overrides;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        if (arg == "--package" || arg == "--with" || arg == "--from") {
            if (i + 1 < args.size()) {
                overrides.push_back(arg + " " + args[i + 1]);
                ++i;
            }
            continue;
        }
        // "<" and ">" also cover "<=" and ">=".
        if (arg.find("==") != std::string::npos || arg.find_first_of("<>@") != std::string::npos)
            overrides.push_back(arg);
    }
    std::sort(overrides.begin(), overrides.end());
    overrides.erase(std::unique(overrides.begin(), overrides.end()), overrides.end());
    return overrides;
}

McpValidated<void> validate_mcp_remote_url(std::string_view text)
{
    auto parsed = tarvex::url::parse_uri(text);
    if (!parsed)
        return std::unexpected("invalid_url");
    auto const& url = *parsed;
    if (!url.encoded_user().empty() || url.has_password() || url.has_fragment())
        return std::unexpected("unsafe_url");
    if (!url.has_authority() || url.encoded_host().empty())
        return std::unexpected("invalid_url");
    if (!install::is_https_or_loopback_http(url))
        return std::unexpected("insecure_remote_url");
    return {};
}

McpValidated<ValidatedMcpServer> validate_mcp_server_entry(std::string_view server_id, json const& entry,
                                                           bool agent_origin, std::optional<std::string> const& base_dir)
{
    if (server_id.empty() || server_id.size() > max_mcp_server_id_bytes ||
        !std::all_of(server_id.begin(), server_id.end(), is_server_id_char))
        return std::unexpected("invalid_server_id");
    if (!entry.is_object())
        return std::unexpected("server_not_object");
    for (auto const& [name, value] : entry.items()) // byte order
        if (std::find(entry_members.begin(), entry_members.end(), name) == entry_members.end())
            return std::unexpected("unknown_server_field");
    if (entry.contains("command") && entry.contains("url"))
        return std::unexpected("command_url_conflict");

    ValidatedMcpServer server;
    auto auto_connect = read_flag(entry, "autoConnect", true);
    if (!auto_connect)
        return std::unexpected(auto_connect.error());
    auto disabled = read_flag(entry, "disabled", false);
    if (!disabled)
        return std::unexpected(disabled.error());
    auto env = parse_credential_map(find_member(entry, "env"), agent_origin);
    if (!env)
        return std::unexpected(env.error());
    // "PATH=DIR:" would name PATH in the child's environment, not a variable of its own.
    for (auto const& [name, binding] : *env)
        if (!is_environment_name(name))
            return std::unexpected("invalid_credential_name");
    auto headers = parse_credential_map(find_member(entry, "headers"), agent_origin);
    if (!headers)
        return std::unexpected(headers.error());
    for (auto const& [name, binding] : *headers) {
        auto checked = check_header_name(name);
        if (!checked)
            return std::unexpected(checked.error());
        // A literal is sent as it stands: a line end in it would fail every connect, or send a
        // header line of its own.
        if (auto const* literal = std::get_if<CredentialLiteral>(&binding); literal && !is_header_text(literal->text))
            return std::unexpected("invalid_header_value");
    }

    auto transport_member = read_optional_string_field(entry, "transport");
    if (!transport_member)
        return std::unexpected(transport_member.error());
    auto type_member = read_optional_string_field(entry, "type");
    if (!type_member)
        return std::unexpected(type_member.error());
    if (*transport_member && *type_member && ascii_lowercase(**transport_member) != ascii_lowercase(**type_member))
        return std::unexpected("transport_type_conflict");
    std::optional<std::string> word;
    if (*transport_member)
        word = ascii_lowercase(**transport_member);
    else if (*type_member)
        word = ascii_lowercase(**type_member);

    auto command = read_optional_string_field(entry, "command");
    if (!command)
        return std::unexpected(command.error());
    if (*command) {
        if (word && is_remote_word(*word))
            return std::unexpected("transport_conflict");
        auto checked = validate_stdio_command(**command);
        if (!checked)
            return std::unexpected(checked.error());
        auto args = validate_mcp_server_args(find_member(entry, "args"));
        if (!args)
            return std::unexpected(args.error());
        auto cwd = read_optional_string_field(entry, "cwd");
        if (!cwd)
            return std::unexpected(cwd.error());
        std::optional<std::string> resolved;
        // A folder name that holds a NUL names no folder.
        if (*cwd && !is_system_text(**cwd))
            return std::unexpected("invalid_field_type");
        if (*cwd) {
            if (is_absolute_import_path(**cwd))
                resolved = **cwd;
            else if (!base_dir)
                return std::unexpected("relative_cwd_without_base");
            else
                resolved = (std::filesystem::path(*base_dir) / **cwd).string();
        }
        if (!headers->empty())
            return std::unexpected("headers_on_stdio");
        server.explicit_dependency_overrides = collect_explicit_dependency_overrides(*args);
        server.transport = ValidatedStdioTransport{std::move(**command), std::move(*args), std::move(resolved)};
    } else {
        auto url = read_optional_string_field(entry, "url");
        if (!url)
            return std::unexpected(url.error());
        if (!*url)
            return std::unexpected("missing_command_or_url");
        auto checked = validate_mcp_remote_url(**url);
        if (!checked)
            return std::unexpected(checked.error());
        if (!env->empty())
            return std::unexpected("env_on_http");
        if (!word || *word == "http" || *word == "streamable_http" || *word == "streamable-http")
            server.transport = ValidatedHttpTransport{std::move(**url), std::move(*headers)};
        else if (*word == "sse")
            server.transport = ValidatedSseTransport{std::move(**url), std::move(*headers)};
        else if (*word == "stdio")
            return std::unexpected("transport_conflict");
        else
            return std::unexpected("unsupported_transport");
    }

    auto targets = collect_credential_targets(*env, server.transport);
    for (auto const& [name, list] : targets)
        server.credential_names.push_back(name);
    server.launch_fingerprint = compute_launch_fingerprint(server_id, server.transport, *env, *auto_connect, *disabled);
    server.plugin_id = std::string(server_id);
    server.server_name = std::string(server_id);
    server.env = std::move(*env);
    server.auto_connect = *auto_connect;
    server.disabled = *disabled;
    return server;
}

McpValidated<McpConfigServers> validate_mcp_config_root(std::string_view text, bool agent_origin,
                                                        std::optional<std::string> const& base_dir)
{
    if (text.size() > max_mcp_json_bytes)
        return std::unexpected("config_too_large");
    // Only blanks, tabs and line ends may surround the value: a byte-order mark makes the text
    // no JSON, though the parser would skip it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("invalid_json");
    auto parsed = parse_json_text(text, {.max_depth = max_mcp_json_depth, .repeated_keys = RepeatedKeys::KeepLast});
    if (!parsed)
        return std::unexpected("invalid_json");
    auto const& root = *parsed;
    if (!root.is_object())
        return std::unexpected("invalid_root");
    for (auto const& [name, value] : root.items())
        if (name != "mcpServers" && name != "servers")
            return std::unexpected("unknown_root_field");
    bool const has_mcp_servers = root.contains("mcpServers");
    bool const has_servers = root.contains("servers");
    if (has_mcp_servers && has_servers)
        return std::unexpected("conflicting_dialects");
    if (!has_mcp_servers && !has_servers)
        return std::unexpected("missing_servers");
    auto const& servers = root.at(has_mcp_servers ? "mcpServers" : "servers");
    if (!servers.is_object())
        return std::unexpected("servers_not_object");
    if (servers.empty() || servers.size() > max_mcp_json_servers)
        return std::unexpected("server_count_out_of_range");
    McpConfigServers validated;
    validated.servers.reserve(servers.size());
    std::optional<McpValidationKind> first_refusal;
    for (auto const& [id, entry] : servers.items()) { // byte order of the ids
        auto server = validate_mcp_server_entry(id, entry, agent_origin, base_dir);
        if (!server) {
            first_refusal = first_refusal.value_or(server.error());
            validated.skipped.push_back({id, std::string(server.error())});
            continue;
        }
        validated.servers.push_back(std::move(*server));
    }
    if (validated.servers.empty())
        return std::unexpected(*first_refusal);
    return validated;
}

} // namespace tarvex::mcp
