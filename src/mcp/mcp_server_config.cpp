#include "mcp/mcp_server_config.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace tarvex::mcp {

std::string_view mcp_transport_type(McpTransport const& transport)
{
    static constexpr std::string_view words[] = {"stdio", "sse", "streamable_http"};
    static_assert(std::variant_size_v<McpTransport> == std::size(words));
    return words[transport.index()];
}

namespace {

constexpr std::array<std::string_view, 2> policy_words = {"all_ask", "browser_scoped"};

using StringMap = std::map<std::string, std::string>;

// A member reader of the record reader, which quotes its text under the member's name.
TextResult<StringMap> read_string_map(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "a map"));
    StringMap out;
    for (auto const& [key, member] : value.items()) {
        auto text = read_json<std::string>(member);
        if (!text)
            return std::unexpected(std::move(text).error());
        out.insert_or_assign(key, std::move(*text));
    }
    return out;
}

auto string_map_member()
{
    return [](json const& value, auto const&, auto const&) { return read_string_map(value); };
}

} // namespace

std::string_view mcp_tool_security_policy_text(McpToolSecurityPolicy policy)
{
    return policy_words.at(static_cast<std::size_t>(policy));
}

} // namespace tarvex::mcp

namespace tarvex {

using namespace mcp;

namespace {

// The command, its arguments, its folder and its environment values go to the system whole, or
// the server would run with other texts than the ones shown (a NUL ends them there).
bool launch_texts_reach_the_system(McpServerConfig const& config)
{
    for (auto const& [name, value] : config.env)
        if (!is_system_text(name) || !is_system_text(value))
            return false;
    auto const* stdio = std::get_if<McpStdioTransport>(&config.transport);
    if (!stdio)
        return true;
    if (!is_system_text(stdio->command) || (stdio->cwd && !is_system_text(*stdio->cwd)))
        return false;
    return std::ranges::all_of(stdio->args, [](std::string const& arg) { return is_system_text(arg); });
}

} // namespace

TextResult<McpToolSecurityPolicy> JsonRead<McpToolSecurityPolicy>::read(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "McpToolSecurityPolicy"));
    auto const& word = value.get_ref<std::string const&>();
    for (std::size_t i = 0; i < policy_words.size(); ++i)
        if (word == policy_words[i])
            return static_cast<McpToolSecurityPolicy>(i);
    return std::unexpected("unknown variant `" + word + "`, expected `all_ask` or `browser_scoped`");
}

TextResult<McpTransport> JsonRead<McpTransport>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "internally tagged enum McpTransport"));
    auto const type = value.find("type");
    if (type == value.end())
        return std::unexpected("missing field `type`");
    if (!type->is_string())
        return std::unexpected(invalid_type_text(*type, "variant identifier"));
    auto const& tag = type->get_ref<std::string const&>();
    JsonRecordRules const rules{.record = "McpTransport", .order = JsonRecordRules::Order::FirstFaultInFieldOrder};
    JsonRecordReader reader(value, rules);
    if (tag == "stdio") {
        McpStdioTransport stdio;
        stdio.command = reader.required<std::string>("command", json_member_reader<std::string>());
        stdio.args = reader.required<std::vector<std::string>>("args", json_member_reader<std::vector<std::string>>());
        stdio.cwd = reader.optional<std::string>("cwd", json_member_reader<std::string>());
        auto done = reader.finish(std::move(stdio));
        if (!done)
            return std::unexpected(std::move(done).error());
        return McpTransport(std::move(*done));
    }
    if (tag == "sse") {
        McpSseTransport sse;
        sse.url = reader.required<std::string>("url", json_member_reader<std::string>());
        sse.headers = reader.defaulted<StringMap>("headers", string_map_member());
        auto done = reader.finish(std::move(sse));
        if (!done)
            return std::unexpected(std::move(done).error());
        return McpTransport(std::move(*done));
    }
    if (tag == "streamable_http") {
        McpStreamableHttpTransport http;
        http.url = reader.required<std::string>("url", json_member_reader<std::string>());
        http.auth_token = reader.optional<std::string>("auth_token", json_member_reader<std::string>());
        http.headers = reader.defaulted<StringMap>("headers", string_map_member());
        auto done = reader.finish(std::move(http));
        if (!done)
            return std::unexpected(std::move(done).error());
        return McpTransport(std::move(*done));
    }
    return std::unexpected("unknown variant `" + tag + "`, expected one of `stdio`, `sse`, `streamable_http`");
}

TextResult<McpServerConfig> JsonRead<McpServerConfig>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct McpServerConfig"));
    JsonRecordReader reader(value, {.record = "McpServerConfig", .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    McpServerConfig config;
    config.name = reader.required<std::string>("name", json_member_reader<std::string>());
    config.transport = reader.required<McpTransport>("transport", json_member_reader<McpTransport>());
    config.auto_connect = reader.required<bool>("auto_connect", json_member_reader<bool>());
    config.env = reader.optional<StringMap>("env", string_map_member()).value_or(StringMap{});
    config.tool_security_policy =
        reader.defaulted<McpToolSecurityPolicy>("tool_security_policy", json_member_reader<McpToolSecurityPolicy>());
    auto done = reader.finish(std::move(config));
    if (done && !launch_texts_reach_the_system(*done))
        return std::unexpected("invalid value: a launch text holding a NUL byte, expected a text without one");
    // The child's environment takes "NAME=value": a name holding "=" ("PATH=DIR:") sets another variable.
    if (done && !std::ranges::all_of(done->env, [](auto const& entry) { return is_environment_name(entry.first); }))
        return std::unexpected("invalid value: an environment name that is empty or holds \"=\", expected a name");
    return done;
}

TextResult<std::vector<McpServerConfig>> JsonRead<std::vector<McpServerConfig>>::read(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<McpServerConfig> out;
    out.reserve(value.size());
    for (auto const& element : value) {
        auto config = read_json<McpServerConfig>(element);
        if (!config)
            return std::unexpected(std::move(config).error());
        out.push_back(std::move(*config));
    }
    return out;
}

} // namespace tarvex
