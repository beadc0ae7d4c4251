#pragma once
// What a control server is given to answer with: the credential adapter, the host-tool adapter
// and the optional project-trust prompter, and the records that cross them. The server keeps
// them for its whole life; each guards its own state, since connections call them concurrently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/capability_records.hpp"

namespace tarvex::agent_control {

using nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// One provider account as the runtime names it; both texts compared exactly.
struct CredentialRoute {
    std::string provider_id;
    std::string account_id;
    auto operator<=>(CredentialRoute const&) const = default;
};

inline constexpr std::string_view managed_provider_id = "tarvex";
inline constexpr std::string_view managed_account_id = "__tarvex_managed__";
[[nodiscard]] inline bool is_managed_route(CredentialRoute const& route)
{
    return route.provider_id == managed_provider_id && route.account_id == managed_account_id;
}

struct CredentialListEntry {
    std::string provider_id;
    std::string type;
};

// A host tool as the runtime sees it, plus the in-memory browser flag that never goes to JSON.
struct HostToolEntry {
    tools::CapabilityCatalogEntry entry;
    bool browser_tool = false;
};

struct ProjectTrustUiPrompt {
    std::string cwd;
    std::string ui_method;
    std::string title;
    std::vector<std::string> options;
    std::optional<std::string> message;
    std::optional<std::string> placeholder;
    std::optional<std::string> notify_type;
};

struct ProjectTrustAnswer {
    bool cancelled = false;
    std::optional<std::string> value;
    std::optional<bool> confirmed;
};

class HostToolAdapter {
public:
    virtual ~HostToolAdapter() = default;
    [[nodiscard]] virtual Task<std::vector<HostToolEntry>> list_host_tool_catalog() = 0;
    // A number that moves whenever the catalogue may have changed, so that its written form can
    // be kept until then; none when the adapter cannot tell (the catalogue is listed every time).
    [[nodiscard]] virtual std::optional<std::uint64_t> catalog_generation() const { return std::nullopt; }
    [[nodiscard]] virtual Task<json> execute_host_tool(std::string name, std::string call_id, json arguments,
                                                       bool approval_granted) = 0;
    // An adapter that records nothing answers false at once.
    [[nodiscard]] virtual Task<bool> record_tool_approval_decision(std::string name, std::string call_id,
                                                                   std::string capability_id,
                                                                   std::string schema_hash,
                                                                   std::optional<std::string> context_id,
                                                                   bool approved);
    [[nodiscard]] virtual Task<bool> cancel_host_tool_call(std::string call_id) = 0;
};

// Runtime credentials are JSON objects whose "type" is "api_key" or "oauth"; none is absence.
class CredentialAdapter {
public:
    virtual ~CredentialAdapter() = default;
    [[nodiscard]] virtual Task<std::optional<json>> read_credential(CredentialRoute route) = 0;
    [[nodiscard]] virtual Task<std::vector<CredentialListEntry>> list_credentials(std::vector<CredentialRoute> routes) = 0;
    [[nodiscard]] virtual Task<void> commit_credential(CredentialRoute route, json credential) = 0;
    [[nodiscard]] virtual Task<void> delete_credential(CredentialRoute route) = 0;
};

class ProjectTrustPrompter {
public:
    virtual ~ProjectTrustPrompter() = default;
    [[nodiscard]] virtual Task<ProjectTrustAnswer> prompt_project_trust(ProjectTrustUiPrompt prompt) = 0;
};

struct ControlHandlers {
    std::shared_ptr<CredentialAdapter> credentials;
    std::shared_ptr<HostToolAdapter> host_tools;
    std::shared_ptr<ProjectTrustPrompter> project_trust; // none for the provider sign-in helper
};

} // namespace tarvex::agent_control
