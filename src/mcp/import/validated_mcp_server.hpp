#pragma once
// What validation makes of one .mcp.json server entry, and what the import derives from it: the
// credential bindings of "env" and "headers" (a literal text, or a placeholder that names a
// credential the user supplies later), where each named credential is delivered, the launch
// fingerprint that recognises an unchanged server, and the configuration apply connects with.
// All of it is pure; literal texts never enter a fingerprint or a target map.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex::mcp {

// A refusal of a document, an entry or a credential: one fixed snake_case kind, which the
// prepare step turns into the import's validation error. It never names the input.
using McpValidationKind = std::string_view;
template <class T>
using McpValidated = std::expected<T, McpValidationKind>;

inline constexpr std::size_t max_mcp_credentials = 128;
inline constexpr std::size_t max_mcp_credential_name_bytes = 256;
inline constexpr std::size_t max_mcp_credential_value_bytes = 16384;
// Where a header's credential is delivered: this prefix and the header name.
inline constexpr std::string_view mcp_header_target_prefix = "HTTP_HEADER::";

struct CredentialLiteral {
    std::string text; // as written, not trimmed
    bool operator==(CredentialLiteral const&) const = default;
};
struct CredentialReference {
    std::string name; // the placeholder's credential name
    bool operator==(CredentialReference const&) const = default;
};
using CredentialBinding = std::variant<CredentialLiteral, CredentialReference>;
// Member name -> binding, in byte order of the names.
using CredentialMap = std::map<std::string, CredentialBinding>;
// Credential name -> its targets (variable names, "HTTP_HEADER::" + header name), each list
// sorted and without repeats.
using CredentialTargets = std::map<std::string, std::vector<std::string>>;

struct ValidatedStdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd; // already joined onto the base directory
};
struct ValidatedHttpTransport {
    std::string url;
    CredentialMap headers;
};
struct ValidatedSseTransport {
    std::string url;
    CredentialMap headers;
};
using ValidatedMcpTransport = std::variant<ValidatedStdioTransport, ValidatedHttpTransport, ValidatedSseTransport>;

// "stdio", "http" or "sse".
[[nodiscard]] std::string_view validated_transport_word(ValidatedMcpTransport const& transport);
// The headers of a remote transport; none for stdio.
[[nodiscard]] CredentialMap const* validated_transport_headers(ValidatedMcpTransport const& transport);

struct ValidatedMcpServer {
    std::string plugin_id;   // the server id
    std::string server_name; // the server id
    std::vector<std::string> credential_names; // the keys of the target map, ascending
    std::vector<std::string> explicit_dependency_overrides;
    std::string launch_fingerprint;
    ValidatedMcpTransport transport;
    CredentialMap env;
    bool auto_connect = true;
    bool disabled = false;
    bool replaces_existing_plugin = false; // set by the prepare step
};

// The credential name of a placeholder ("${NAME}" or "$env:NAME" once trimmed), or none.
[[nodiscard]] std::optional<std::string> parse_credential_placeholder(std::string_view text);
// One member of "env" or "headers". An agent may bind only placeholders.
[[nodiscard]] McpValidated<CredentialBinding> parse_credential_entry(std::string_view name, nlohmann::json const& value,
                                                                    bool agent_origin);
// The whole member; absent (nullptr) gives the empty map.
[[nodiscard]] McpValidated<CredentialMap> parse_credential_map(nlohmann::json const* value, bool agent_origin);

[[nodiscard]] CredentialTargets collect_credential_targets(CredentialMap const& env,
                                                           ValidatedMcpTransport const& transport);

// The launch description as hashed: canonical JSON, literals as "<literal>" plus a fresh random
// revision, so a server with a literal never matches an earlier launch.
[[nodiscard]] std::string mcp_launch_description(std::string_view server_id, ValidatedMcpTransport const& transport,
                                                 CredentialMap const& env, bool auto_connect, bool disabled);
// 64 lower-case hexadecimal digits: SHA-256 of the launch description.
[[nodiscard]] std::string compute_launch_fingerprint(std::string_view server_id, ValidatedMcpTransport const& transport,
                                                     CredentialMap const& env, bool auto_connect, bool disabled);

// The configuration apply connects with: literal bindings only, the policy "all_ask".
[[nodiscard]] McpServerConfig build_imported_server_config(ValidatedMcpServer const& server);

} // namespace tarvex::mcp
