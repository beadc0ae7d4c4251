// The .mcp.json validators, the credential bindings and the launch fingerprint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/import/mcp_json_validation.hpp"

namespace tarvex::mcp {
namespace {

using nlohmann::json;

// The document {"mcpServers": {"s": <entry>}}.
std::string one_server(std::string_view entry) { return R"({"mcpServers": {"s": )" + std::string(entry) + "}}"; }

// Folds a validation result into one string, so a table row can compare a single word. "ok" means
// that at least one entry was accepted: an entry refused beside an accepted one does not show
// here, and ARefusedEntryCostsItselfAlone looks at those. With a single entry in the document, as
// one_server() builds it, the entry's own error becomes the result.
std::string kind_of(std::string_view text, bool agent = false, std::optional<std::string> base = std::nullopt)
{
    auto validated = validate_mcp_config_root(text, agent, base);
    return validated ? std::string("ok") : std::string(validated.error());
}

// Uses the "servers" spelling of the root member, where one_server() uses "mcpServers", so the
// table covers both dialects. The ids s0, s1, ... differ, because a repeated id would collapse
// into one member and lower the count. A count of 2 gives {"servers": {"s0": {...},"s1": {...}}}.
std::string servers_document(std::size_t count)
{
    std::string text = R"({"servers": {)";
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + ("\"s" + std::to_string(i) + R"(": {"command": "node"})");
    return text + "}}";
}

// Builds the entry as a JSON value and dumps it, so the list's commas and quotes come from the
// library. Each argument is valid on its own, which leaves the number of arguments as the only
// thing that can be refused.
std::string args_entry(std::size_t count)
{
    json args = json::array();
    for (std::size_t i = 0; i < count; ++i)
        args.push_back("a");
    return one_server(json{{"command", "node"}, {"args", args}}.dump());
}

// The depth counts every open bracket: the root, "mcpServers", "s" and the "args" array are four
// levels, and the remaining depth - 4 are arrays inside "args". For 127 that is 123 inner arrays.
// The depth must be at least 4, since the subtraction is unsigned and would wrap to a huge string
// length.
std::string nested(std::size_t depth)
{
    return R"({"mcpServers": {"s": {"command": "node", "args": [)" + std::string(depth - 4, '[') + "1" +
           std::string(depth - 4, ']') + "]}}}";
}

// Most rows hold a single fault. Rows with two pin the order of the checks: an unknown root member
// is reported before the bad server "s": 1, and {"command": null, "url": null} is a conflict
// because both members are present, before their types matter. An unknown "type" such as "pipe"
// passes beside a command but is refused beside a url.
TEST(McpJsonValidation, EveryDocumentAndEntryKind)
{
    // A valid document filled up with trailing spaces, which JSON permits, until it has exactly
    // max_mcp_json_bytes bytes. The first row must pass and the same text with one more space must
    // fail, so the limit is inclusive and counts the raw text, blanks included.
    std::string const padded_exact = [] {
        std::string text = one_server(R"({"command": "node"})");
        text.append(max_mcp_json_bytes - text.size(), ' ');
        return text;
    }();
    // The text is an owning string because many rows are joined at run time, and a view of such a
    // temporary would dangle once the table is built. The kinds are literals, so a view is enough
    // for them.
    struct Case {
        std::string text;
        std::string_view kind;
    } const cases[] = {
        {padded_exact, "ok"},
        {padded_exact + " ", "config_too_large"},
        {"{", "invalid_json"},
        {one_server(R"({"command": "node"})") + " x", "invalid_json"},
        {"\xEF\xBB\xBF" + one_server(R"({"command": "node"})"), "invalid_json"},
        {nested(128), "invalid_json"}, // the 128th level is refused while parsing
        {nested(127), "invalid_arg"},  // parsed; the nested array is no argument
        {nested(200), "invalid_json"},
        {"[]", "invalid_root"},
        {R"({"mcpServers": {"s": 1}, "extra": 1})", "unknown_root_field"},
        {R"({"mcpServers": {}, "servers": {}})", "conflicting_dialects"},
        {"{}", "missing_servers"},
        {R"({"servers": []})", "servers_not_object"},
        {R"({"servers": {}})", "server_count_out_of_range"},
        {servers_document(32), "ok"},
        {servers_document(33), "server_count_out_of_range"},
        {R"({"mcpServers": {"a/b": {"command": "node"}}})", "invalid_server_id"},
        {R"({"mcpServers": {"a b": {"command": "node"}}})", "invalid_server_id"},
        {R"({"mcpServers": {"é": {"command": "node"}}})", "invalid_server_id"},
        {R"({"mcpServers": {")" + std::string(128, 'a') + R"(": {"command": "node"}}})", "ok"},
        {R"({"mcpServers": {")" + std::string(129, 'a') + R"(": {"command": "node"}}})", "invalid_server_id"},
        {one_server("[]"), "server_not_object"},
        {one_server(R"({"command": "node", "extra": 1})"), "unknown_server_field"},
        {one_server(R"({"command": null, "url": null})"), "command_url_conflict"},
        {one_server(R"({"command": "node", "autoConnect": "true"})"), "invalid_field_type"},
        {one_server(R"({"command": "node", "disabled": null})"), "invalid_field_type"},
        {one_server(R"({"command": ""})"), "invalid_field_type"},
        {one_server(R"({"command": "node", "args": "a"})"), "invalid_field_type"},
        {one_server(R"({"command": "node", "cwd": 3})"), "invalid_field_type"},
        {one_server(R"({"url": "https://h", "headers": {"Host": "x"}})"), "dangerous_header"},
        {one_server(R"({"url": "https://h", "headers": {"tE": "x"}})"), "dangerous_header"},
        {one_server(R"({"url": "https://h", "headers": {"Transfer-Encoding": "x"}})"), "dangerous_header"},
        {one_server(R"({"url": "https://h", "headers": {"Proxy-Authorization": "x"}})"), "dangerous_header"},
        {one_server(R"({"url": "https://h", "headers": {"Bad Name": "x"}})"), "invalid_header_name"},
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "t\u0000Host: x"}})"), "invalid_credential_value"},
        // A literal header value is sent as it stands: a line end would fail every connect, or
        // send a header line of its own.
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "t\r\n"}})"), "invalid_header_value"},
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "t\r\nX-Injected: yes"}})"), "invalid_header_value"},
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "t\nX-Injected: yes"}})"), "invalid_header_value"},
        {one_server(R"({"url": "https://h", "type": "sse", "headers": {"Authorization": "Bearer \u0001"}})"),
         "invalid_header_value"},
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "t\u007f"}})"), "invalid_header_value"},
        {one_server(R"({"url": "https://h", "headers": {"X-Team": "a\tb é"}})"), "ok"},
        {one_server(R"({"url": "https://h", "headers": {"Authorization": " ${TOKEN}\n"}})"), "ok"}, // a placeholder
        {one_server(R"({"command": "node", "transport": "stdio", "type": "STDIO"})"), "ok"},
        {one_server(R"({"url": "https://h", "transport": "sse", "type": "http"})"), "transport_type_conflict"},
        {one_server(R"({"command": "node", "type": "sse"})"), "transport_conflict"},
        {one_server(R"({"command": "node", "type": "pipe"})"), "ok"},
        {one_server(R"({"url": "https://h", "type": "stdio"})"), "transport_conflict"},
        {one_server(R"({"url": "https://h", "type": "pipe"})"), "unsupported_transport"},
        {one_server(R"({"command": "npx -y pkg"})"), "shell_command_rejected"},
        {one_server(R"({"command": "node;rm"})"), "shell_command_rejected"},
        {one_server(R"({"command": "a|b"})"), "shell_command_rejected"},
        {one_server(R"({"command": "node\n"})"), "shell_command_rejected"},
        {one_server(R"({"command": "node\u3000x"})"), "shell_command_rejected"},
        {one_server(R"({"command": ")" + std::string(4097, 'a') + R"("})"), "shell_command_rejected"},
        {one_server(R"({"command": "/opt/My Tools/server"})"), "ok"},
        {one_server(R"({"command": "$HOME&`x`"})"), "ok"},
        {args_entry(128), "ok"},
        {args_entry(129), "too_many_args"},
        {one_server(R"({"command": "node", "args": [1]})"), "invalid_arg"},
        {one_server(R"({"command": "node", "args": ["a\u0000b"]})"), "invalid_arg"},
        {one_server(R"({"command": "node", "args": [")" + std::string(4097, 'a') + R"("]})"), "invalid_arg"},
        {one_server(R"({"command": "node", "args": ["", "a; b | c"]})"), "ok"},
        {one_server(R"({"command": "node", "cwd": "tools"})"), "relative_cwd_without_base"},
        {one_server(R"({"command": "node", "cwd": "/srv/a\u0000b"})"), "invalid_field_type"},
        {one_server(R"({"command": "node", "headers": {}})"), "ok"},
        {one_server(R"({"command": "node", "headers": {"X-A": "1"}})"), "headers_on_stdio"},
        {one_server(R"({"url": "not a url"})"), "invalid_url"},
        {one_server(R"({"url": "http://127.0.0.1:99999/"})"), "invalid_url"}, // no port over 65535
        {one_server(R"({"url": "https://example.com:65536/mcp"})"), "invalid_url"},
        {one_server(R"({"url": "https://example.com:65535/mcp"})"), "ok"},
        {one_server(R"({"url": "http://127.0.0.1:-1/mcp"})"), "invalid_url"}, // not "insecure_remote_url"
        {one_server(R"({"url": "https://example.com:+443/mcp"})"), "invalid_url"},
        {one_server(R"({"url": "mailto:someone@example.com"})"), "invalid_url"},
        {one_server(R"({"url": "https://h/mcp#"})"), "unsafe_url"},
        {one_server(R"({"url": "https://user@h/mcp"})"), "unsafe_url"},
        {one_server(R"({"url": "https://:pw@h/mcp"})"), "unsafe_url"},
        {one_server(R"({"url": "http://example.com/mcp"})"), "insecure_remote_url"},
        {one_server(R"({"url": "ftp://example.com/mcp"})"), "insecure_remote_url"},
        {one_server(R"({"url": "https://example.com/mcp?q=1"})"), "ok"},
        {one_server(R"({"url": "http://LOCALHOST:3000/mcp"})"), "ok"},
        {one_server(R"({"url": "http://127.0.0.9/mcp"})"), "ok"},
        {one_server(R"({"url": "http://[::1]:8080/mcp"})"), "ok"},
        // A name that begins like a loopback address is a name: plain http would leave the machine.
        {one_server(R"({"url": "http://127.0.0.1.example.com/mcp"})"), "insecure_remote_url"},
        {one_server(R"({"url": "https://10.0.0.1.example.com/mcp"})"), "ok"},
        {one_server(R"({"url": "https://h", "env": {}, "args": 5, "cwd": null})"), "ok"},
        {one_server(R"({"url": "https://h", "env": {"A": "1"}})"), "env_on_http"},
        {one_server(R"({"disabled": true})"), "missing_command_or_url"},
        // The entry whose id sorts first in byte order is judged first (upper case first).
        {R"({"mcpServers": {"b": {"command": "a|b"}, "B": {"url": "http://example.com"}}})", "insecure_remote_url"},
        // A repeated member keeps its last value.
        {one_server(R"({"command": "a|b", "command": "node"})"), "ok"},
    };
    // EXPECT lets the remaining rows run after a mismatch. The printed text is cut to 200
    // characters because the padded rows are as long as the size limit.
    for (auto const& c : cases)
        EXPECT_EQ(kind_of(c.text), c.kind) << c.text.substr(0, 200);
}

// Each row is the raw JSON of an "env" member. The name and value limits are tested from both
// sides: a name of 256 characters passes and 257 fails, a value of 16384 passes and 16385 fails.
// An empty value is a valid literal, while an empty name never passes.
TEST(McpJsonValidation, CredentialKinds)
{
    // The agent flag goes through to the validator and changes the verdict on literals alone:
    // {"A": ""} is accepted without it and refused with it, while placeholders pass either way. A
    // bad name is refused under the flag too, as the "A=" row shows.
    struct Case {
        std::string env;
        bool agent;
        std::string_view kind;
    } const cases[] = {
        {"null", false, "credential_map_not_object"},
        {"[]", false, "credential_map_not_object"},
        {[] {
             json env = json::object();
             for (int i = 0; i < 129; ++i)
                 env["V" + std::to_string(i)] = 1; // counted before any member is looked at
             return env.dump();
         }(),
         false, "too_many_credentials"},
        {R"({")" + std::string(256, 'N') + R"(": "v"})", false, "ok"},
        {R"({")" + std::string(257, 'N') + R"(": "v"})", false, "invalid_credential_name"},
        {R"({"": "v"})", false, "invalid_credential_name"},
        {R"({"A\tB": "v"})", false, "invalid_credential_name"},
        {R"({"A\u0085B": "v"})", false, "invalid_credential_name"},
        {R"({"A B\u00a0:é": "v"})", false, "ok"},
        // An environment name ends at "=": "PATH=DIR:" would replace the child's PATH.
        {R"({"PATH=DIR:": "/tmp/x"})", false, "invalid_credential_name"},
        {R"({"=A": "v"})", false, "invalid_credential_name"},
        {R"({"A=": "${TOKEN}"})", true, "invalid_credential_name"},
        {R"({"A": ")" + std::string(16384, 'v') + R"("})", false, "ok"},
        {R"({"A": ")" + std::string(16385, 'v') + R"("})", false, "invalid_credential_value"},
        {R"({"A": 1})", false, "invalid_credential_value"},
        {R"({"A": null})", false, "invalid_credential_value"},
        {R"({"A": {}})", false, "invalid_credential_value"},
        // The system would end the value at a NUL: the server would get another text.
        {R"({"A": "a\u0000b"})", false, "invalid_credential_value"},
        {R"({"A": "\u0000"})", false, "invalid_credential_value"},
        {R"({"A": "\u0001\u001f"})", false, "ok"},
        // The first member in byte order decides: A's long name before Z's number.
        {R"({"Z": 1, ")" + ("A" + std::string(300, 'x')) + R"(": "v"})", false, "invalid_credential_name"},
        {R"({"A": "literal"})", true, "agent_literal_credential_rejected"},
        {R"({"A": ""})", true, "agent_literal_credential_rejected"},
        {R"({"A": ""})", false, "ok"},
        {R"({"A": "  ${TOKEN}  ", "B": "$env:TOKEN"})", true, "ok"},
    };
    // The env text is pasted into an otherwise valid stdio entry, so the kind that comes back can
    // only stem from the credentials. The failure message is cut to 120 characters because some
    // values are over 16000 long.
    for (auto const& c : cases)
        EXPECT_EQ(kind_of(one_server(R"({"command": "node", "env": )" + c.env + "}"), c.agent), c.kind)
            << c.env.substr(0, 120);
}

// A placeholder has two spellings, ${NAME} and $env:NAME, and must make up the whole value once
// blanks at both ends are gone; the ideographic space U+3000 counts as a blank. The prefix is case
// sensitive, a name may begin with a digit, and a hyphen or an empty name disqualifies it.
TEST(McpCredentialBindings, PlaceholdersAreWholeTrimmedValues)
{
    // An empty optional means that the text is no placeholder, which is not an error: such a text
    // is an ordinary literal, as the parse_credential_entry() check at the end of this test shows
    // for " spaced ".
    struct Case {
        std::string_view text;
        std::optional<std::string> name;
    } const cases[] = {
        {"${ACME_ACCOUNT}", "ACME_ACCOUNT"},
        {" \t${ACME_ACCOUNT}\u3000", "ACME_ACCOUNT"},
        {"$env:ACME_ACCOUNT", "ACME_ACCOUNT"},
        {"${1ST}", "1ST"},
        {"${ACME_ACCOUNT", std::nullopt},
        {"${}", std::nullopt},
        {"$env:", std::nullopt},
        {"${A-B}", std::nullopt},
        {"$ENV:ACME_ACCOUNT", std::nullopt},
        {"$ACME_ACCOUNT", std::nullopt},
        {"Bearer ${ACME_ACCOUNT}", std::nullopt},
        {"${ACME_ACCOUNT} more", std::nullopt},
        {"$", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_credential_placeholder(c.text), c.name) << c.text;
    // The limit applies to the name and not to the whole text: 256 letters plus "${" and "}" make
    // 259 characters and are still accepted, and one more letter is refused.
    std::string const longest = "${" + std::string(256, 'A') + "}";
    EXPECT_TRUE(parse_credential_placeholder(longest));
    EXPECT_FALSE(parse_credential_placeholder("${" + std::string(257, 'A') + "}"));

    // Trimming only serves to recognise a placeholder. A literal keeps its blanks, so " spaced "
    // must come back with the space on either side; a trimmed copy would hand the server a
    // different value from the one in the document.
    auto literal = parse_credential_entry("K", json(" spaced "), false);
    ASSERT_TRUE(literal);
    EXPECT_EQ(std::get<CredentialLiteral>(*literal).text, " spaced ");
}

// A refused entry costs itself alone, named by its id with its kind; a document whose every
// entry is refused is refused with the first one's kind.
TEST(McpJsonValidation, ARefusedEntryCostsItselfAlone)
{
    // The members stand in the text as b, a, "c d", but they are judged in byte order of their
    // ids: a, b, "c d". The skipped list follows that order, so b comes before "c d" whatever the
    // order in the text.
    auto mixed = validate_mcp_config_root(R"({"mcpServers": {"b": {"url": "http://example.com/mcp"},
                                                            "a": {"command": "node"}, "c d": {"command": "node"}}})",
                                          false, std::nullopt);
    ASSERT_TRUE(mixed) << mixed.error();
    // An ASSERT, because the next line reads servers[0], which would be out of range for an empty
    // list.
    ASSERT_EQ(mixed->servers.size(), 1u);
    EXPECT_EQ(mixed->servers[0].plugin_id, "a");
    EXPECT_EQ(mixed->skipped,
              (std::vector<SkippedItem>{{"b", "insecure_remote_url"}, {"c d", "invalid_server_id"}}));
    // The same document without its valid entry. Now nothing is left to import, and the error is
    // that of b, which sorts before "c d"; the invalid id of "c d" goes unreported.
    EXPECT_EQ(kind_of(R"({"mcpServers": {"b": {"url": "http://example.com/mcp"}, "c d": {"command": "node"}}})"),
              "insecure_remote_url");
}

// Follows credentials from the document to the configuration: references are grouped by the name
// they refer to, literals are carried over as values, and a reference never shows up in the built
// configuration as text.
TEST(McpCredentialBindings, TargetsNamesAndTheImportedConfiguration)
{
    // X and Y refer to the same name in the two spellings, and Z is a literal. This shows both the
    // grouping of the references and the separation from the literal.
    auto stdio = validate_mcp_config_root(
        one_server(R"({"command": "node", "env": {"X": "${C}", "Y": "$env:C", "Z": "lit"}})"), false, std::nullopt);
    ASSERT_TRUE(stdio);
    auto const& server = stdio->servers.front();
    // The map is keyed by the referenced name and lists the variables that want its value, so C
    // leads to X and Y. Z has no entry, since a literal needs no lookup.
    EXPECT_EQ(collect_credential_targets(server.env, server.transport),
              (CredentialTargets{{"C", {"X", "Y"}}}));
    // The name appears once although two variables use it.
    EXPECT_EQ(server.credential_names, std::vector<std::string>{"C"});
    // Only Z reaches config.env. X and Y are left out entirely and not set to "${C}", so a process
    // started from this configuration alone would lack them; their targets have to be read from
    // the entry.
    auto config = build_imported_server_config(server);
    EXPECT_EQ(config.env, (std::map<std::string, std::string>{{"Z", "lit"}}));
    EXPECT_EQ(config.tool_security_policy, McpToolSecurityPolicy::AllAsk);

    auto http = validate_mcp_config_root(
        one_server(R"({"url": "https://h/mcp", "headers": {"Authorization": "${ACME_ACCOUNT}", "X-Team": "t1"}})"),
        false, std::nullopt);
    ASSERT_TRUE(http);
    auto const& remote = http->servers.front();
    // A header target carries the prefix "HTTP_HEADER::", while an environment target is the bare
    // variable name, as X and Y above. Code that reads the targets has to tell the two apart by
    // that prefix.
    EXPECT_EQ(collect_credential_targets(remote.env, remote.transport),
              (CredentialTargets{{"ACME_ACCOUNT", {"HTTP_HEADER::Authorization"}}}));
    auto remote_config = build_imported_server_config(remote);
    auto const& transport = std::get<McpStreamableHttpTransport>(remote_config.transport);
    EXPECT_EQ(transport.headers, (std::map<std::string, std::string>{{"X-Team", "t1"}}));
    // The Authorization reference is dropped from the headers like any other reference and is not
    // moved into auth_token, so at this stage the configuration holds no authorization.
    EXPECT_FALSE(transport.auth_token);
    EXPECT_TRUE(remote_config.env.empty());
}

// The text names b before a, yet a is servers[0], because the result is sorted by id. The entry a
// states its flags while b leaves them out, so the pair shows the parsed values as well as the
// defaults.
TEST(McpJsonValidation, DerivedDataOfAnEntry)
{
    auto validated = validate_mcp_config_root(
        R"({"mcpServers": {"b": {"command": "uvx", "args": ["-y", "--with", "pkg>=1", "tool@2", "tool@2", "--from"],
                                 "cwd": "tools"},
                           "a": {"url": "https://h", "type": "Streamable-HTTP", "autoConnect": false,
                                 "disabled": true}}})",
        false, std::string("/work"));
    ASSERT_TRUE(validated);
    ASSERT_EQ(validated->servers.size(), 2u);
    auto const& a = validated->servers[0];
    auto const& b = validated->servers[1];
    EXPECT_EQ(a.plugin_id, "a");
    // The type "Streamable-HTTP" is matched without regard to case and selects the HTTP transport.
    EXPECT_TRUE(std::holds_alternative<ValidatedHttpTransport>(a.transport));
    EXPECT_FALSE(a.auto_connect);
    EXPECT_TRUE(a.disabled);
    EXPECT_TRUE(a.explicit_dependency_overrides.empty());
    // From the arguments of b, "-y" yields nothing, "--with" is joined with its value into "--with
    // pkg>=1", and the repeated "tool@2" is kept once. The final "--from" has no value after it
    // and is dropped, so a scan for option values must not read past the end of the list.
    EXPECT_EQ(b.explicit_dependency_overrides, (std::vector<std::string>{"--with pkg>=1", "tool@2"}));
    // The relative "tools" is joined to the base "/work". Without a base the same member is
    // refused with "relative_cwd_without_base".
    EXPECT_EQ(std::get<ValidatedStdioTransport>(b.transport).cwd, "/work/tools");
    // b names neither flag: a missing autoConnect means true and a missing disabled means false.
    EXPECT_TRUE(b.auto_connect);
    EXPECT_FALSE(b.disabled);
    EXPECT_FALSE(b.replaces_existing_plugin);
}

// Pins the exact text, since a changed key order, an added space or another escape would make a
// description of the same server differ. Keys are in byte order at each level, and of a reference
// only its name is written.
TEST(McpLaunchFingerprint, CanonicalDescriptionsByteForByte)
{
    // The argument a"b shows that a quote is escaped, and "/x" that a slash is not. The absent
    // working directory is written as null and its key is kept.
    ValidatedMcpTransport stdio = ValidatedStdioTransport{"node", {"a\"b", "/x"}, std::nullopt};
    CredentialMap env{{"K", CredentialReference{"TOKEN"}}};
    EXPECT_EQ(mcp_launch_description("files", stdio, env, true, false),
              R"({"autoConnect":true,"disabled":false,"envBindings":{"K":"TOKEN"},"literalRevision":null,)"
              R"("name":"files","transport":{"args":["a\"b","/x"],"command":"node","cwd":null,"type":"stdio"},)"
              R"("version":1})");
    // The HTTP form has "headerBindings" and "url" in place of args, command and cwd. The empty
    // environment is still written as {}, so the outer keys are the same for both transports. The
    // last two arguments are swapped against the call above, which shows which of them is
    // autoConnect and which disabled.
    ValidatedMcpTransport http = ValidatedHttpTransport{"https://h/mcp", {{"X-A", CredentialReference{"A"}}}};
    EXPECT_EQ(mcp_launch_description("remote", http, {}, false, true),
              R"({"autoConnect":false,"disabled":true,"envBindings":{},"literalRevision":null,"name":"remote",)"
              R"("transport":{"headerBindings":{"X-A":"A"},"type":"http","url":"https://h/mcp"},"version":1})");
}

// An entry made of references has a fingerprint that depends on its content alone; one that holds
// a literal gets a new fingerprint at each validation.
TEST(McpLaunchFingerprint, StableWithoutLiteralsAndChangedByEveryMember)
{
    // The base "/base" is needed because the entries use a relative "cwd", which is refused
    // without one. The id is a parameter so that the same entry can be fingerprinted under another
    // name.
    auto fingerprint = [](std::string_view entry, std::string id = "s") {
        auto validated = validate_mcp_config_root(R"({"mcpServers": {")" + id + R"(": )" + std::string(entry) + "}}",
                                                  false, std::string("/base"));
        // An ASSERT cannot be used here: it returns without a value, and this lambda returns a
        // string. The empty string on the next line keeps the test from reading the servers of a
        // failed result.
        EXPECT_TRUE(validated) << entry;
        return validated ? validated->servers.front().launch_fingerprint : std::string();
    };
    std::string_view const base = R"({"command": "node", "args": ["a"], "cwd": "c", "env": {"K": "${T}"}})";
    auto const reference = fingerprint(base);
    // 64 lower-case hexadecimal digits stand for 256 bits. An empty string from a failed
    // validation would be noticed here, before the comparisons below use it.
    EXPECT_EQ(reference.size(), 64u);
    EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint(base), reference);
    // Each row departs from the base entry in one respect: command, argument, directory, variable
    // name, referenced name, disabled, autoConnect. A member left out of the fingerprint would
    // make its row equal to the reference.
    std::string_view const changed[] = {
        R"({"command": "nodejs", "args": ["a"], "cwd": "c", "env": {"K": "${T}"}})",
        R"({"command": "node", "args": ["b"], "cwd": "c", "env": {"K": "${T}"}})",
        R"({"command": "node", "args": ["a"], "cwd": "d", "env": {"K": "${T}"}})",
        R"({"command": "node", "args": ["a"], "cwd": "c", "env": {"L": "${T}"}})",
        R"({"command": "node", "args": ["a"], "cwd": "c", "env": {"K": "${U}"}})",
        R"({"command": "node", "args": ["a"], "cwd": "c", "env": {"K": "${T}"}, "disabled": true})",
        R"({"command": "node", "args": ["a"], "cwd": "c", "env": {"K": "${T}"}, "autoConnect": false})",
    };
    for (auto const entry : changed)
        EXPECT_NE(fingerprint(entry), reference) << entry;
    // The server's id counts too: the same entry under "t" is another launch.
    EXPECT_NE(fingerprint(base, "t"), reference);
    // The URL and the header are the same, and only "sse" is added. The kind of transport must
    // therefore be part of the fingerprint.
    EXPECT_NE(fingerprint(R"({"url": "https://h", "headers": {"A": "${T}"}})"),
              fingerprint(R"({"url": "https://h", "headers": {"A": "${T}"}, "type": "sse"})"));
    // The same text is validated twice and the results must differ. An equal fingerprint thus
    // implies an entry without literals, and for an entry with one the fingerprint cannot tell
    // whether it is unchanged.
    std::string_view const literal = R"({"command": "node", "env": {"K": "secret"}})";
    EXPECT_NE(fingerprint(literal), fingerprint(literal));
    std::string_view const literal_header = R"({"url": "https://h", "headers": {"A": "secret"}})";
    EXPECT_NE(fingerprint(literal_header), fingerprint(literal_header));
}

} // namespace
} // namespace tarvex::mcp
