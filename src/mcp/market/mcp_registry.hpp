#pragma once
// The official MCP Registry as the market reads it: the records of its server list, the latest
// filter and the conversion of one server into a catalogue entry. Registry text never becomes a
// program by splitting: a launch is built as a list from a validated npm or PyPI name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/mcp_catalog.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp {

inline constexpr std::string_view default_mcp_registry_base = "https://registry.modelcontextprotocol.io";
// An answer nested deeper than this is not the registry's record.
inline constexpr std::size_t registry_answer_depth_limit = 64;

struct RegistryRepository {
    std::optional<std::string> url;
    std::optional<std::string> source;
};
struct RegistryRemote {
    std::optional<std::string> type;
    std::optional<std::string> url;
    bool has_headers = false; // present and not null
};
struct RegistryPackage {
    std::optional<std::string> registry_name;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> runtime_hint;
};
struct RegistryServer {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> title;
    std::optional<std::string> version;
    std::optional<RegistryRepository> repository;
    std::optional<std::vector<RegistryRemote>> remotes;
    std::optional<std::vector<RegistryPackage>> packages;
};
struct RegistryServerEntry {
    RegistryServer server;
    nlohmann::json meta; // null when absent
};

// The servers of one answer in its order. An element that does not read (no server, a name
// that is not text, a wrong type) is skipped; an answer that is not JSON, nests deeper than 64,
// or has no `servers` array fails with the reader's text.
[[nodiscard]] Result<std::vector<RegistryServerEntry>> read_registry_servers_response(std::string_view body);

// False only when _meta's official member says isLatest: false.
[[nodiscard]] bool registry_server_is_latest(RegistryServerEntry const& entry);

// ASCII letters and digits kept (letters lowered), everything else a separator; the pieces
// joined with "-".
[[nodiscard]] std::string slugify_registry_name(std::string_view name);
// The market section by keywords in the lower-cased name and description; "knowledge" else.
[[nodiscard]] std::string classify_registry_category(std::string_view name, std::string_view description);
// The keyword risk of name, version and description; medium with remotes, else low.
[[nodiscard]] McpRiskLevel classify_registry_risk(RegistryServer const& server);

// The launch a registry package asks for, as a list: npm gives npx -y <name>@<version>, pypi
// uvx <name>==<version>; a name outside the npm or PyPI grammar, a bad version or any other
// registry gives none.
[[nodiscard]] std::optional<std::vector<std::string>> registry_package_launch(RegistryPackage const& package,
                                                                             std::string_view server_name);

// One catalogue entry; `registry_base` is the fallback source address.
[[nodiscard]] McpCatalogEntry convert_registry_server(RegistryServerEntry const& entry, std::string_view registry_base);

struct McpMarketSyncResult {
    bool fallback_used = false;
    std::vector<McpCatalogEntry> plugins;
};
// {"source", "count", "plugins", "fallbackUsed", "rankingBasis"}.
[[nodiscard]] nlohmann::ordered_json mcp_market_sync_result_json(McpMarketSyncResult const& result);

// absent or null 50, 0 gives 1, above 100 gives 100.
[[nodiscard]] std::size_t normalize_mcp_market_limit(std::optional<std::uint64_t> limit);

// 4 MiB: a hundred servers are a small fraction of it.
inline constexpr std::uint64_t registry_answer_max_bytes = 4u << 20;

// One GET of <base>/v0.1/servers?limit=<n> (30 s in all, at most 4 MiB, no redirect), the
// latest servers converted in answer order and stored as the cache; any failure of the
// registry falls back to the catalogue as it stands. Records the "sync" event and fails only
// when the catalogue cannot be listed.
[[nodiscard]] boost::asio::awaitable<Result<McpMarketSyncResult>>
sync_mcp_registry(Runtime& runtime, std::string registry_base, std::size_t limit);

} // namespace tarvex::mcp
