#pragma once
// The tool registry: the one in-process catalogue of every tool that agents and in-app features
// can call (built-in tools, tool plugins, tools of connected MCP servers), with the capability
// catalogue beside it.
//
// (1) Each part of the state has its own lock: the tools map, the capability catalogue (with its
//     storage slot, CapabilityCatalog) and the set of offline source keys. A lock is held only
//     while entries are copied, entered or removed, never across a suspension, a handler call or
//     a snapshot write, so plain reader-writer locks serve and a handler may call back into the
//     registry.
// (2) Only the visible-tool copy holds two locks at once, always the offline sources before the
//     tools map.
// (3) Aliases (model-facing names) are recomputed from the visible tools on every call, so they
//     never go stale.
// (4) generation() moves after every change of the tools, the offline sources or the capability
//     catalogue (registration, removal, availability), made inside the change's lock: a reader
//     that takes it before listing lists at least every change it counts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/capability_records.hpp"
#include "tools/registry/tool_outcome.hpp"

namespace tarvex::storage {
class WriteActorHandle;
}

namespace tarvex::tools {

// The permission mode a chat session's agent runs under (the settings record's).
using config::ChatPermissionMode;

enum class ToolPermissionDecision : std::uint8_t { Allow, Ask, Deny };

[[nodiscard]] std::string_view tool_permission_decision_text(ToolPermissionDecision decision);

// What the agent control server knows about one tool call; the registry passes it to the
// handler untouched.
struct ToolCallContext {
    std::string chat_session_id;
    std::string call_id;
    std::shared_ptr<storage::WriteActorHandle const> writer; // absent when the call may not write
    bool approval_granted = false;
    ChatPermissionMode permission_mode = ChatPermissionMode::Default;
};

// A tool's handler: called with the arguments and the optional context, any number of times and
// concurrently. Nothing of the tool's work runs before the returned operation is awaited.
using ToolHandlerFunction =
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json, std::optional<ToolCallContext>)>;
using ToolHandler = std::shared_ptr<ToolHandlerFunction const>;

[[nodiscard]] ToolHandler make_tool_handler(ToolHandlerFunction function);

// Where a tool comes from: an MCP server (by name) or a provider id such as "tool-plugin:doc-ai".
struct McpToolSource {
    std::string server_name;
    bool operator==(McpToolSource const&) const = default;
};
struct ProviderToolSource {
    std::string provider_id;
    bool operator==(ProviderToolSource const&) const = default;
};
using ToolSource = std::variant<McpToolSource, ProviderToolSource>;

// "mcp:" + server name, or the provider id itself.
[[nodiscard]] std::string tool_source_key(ToolSource const& source);
[[nodiscard]] bool source_matches_key(ToolSource const& source, std::string_view key);

struct RegisteredTool {
    std::optional<ToolSource> source;
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    ToolHandler handler;
    bool requires_approval = false;
    ToolSourceCategory category = ToolSourceCategory::Builtin;
};

// The namespaced id of a tool's capability source as the agent runtime sees it ("mcp:files",
// "tarvex:builtin:...", "tarvex:package:..."); none when the key normalises to nothing.
[[nodiscard]] std::optional<std::string> capability_source_id(RegisteredTool const& tool);

// The runtime kind of a capability whose tool runs inside this process.
inline constexpr std::string_view in_process_runtime_kind = "in_process";

// The capability details a tool registers with.
struct ToolCapabilitySpec {
    std::string capability_id;
    std::string capability_version;
    std::vector<std::string> prompt_guidelines;
    std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
    ToolRuntimeMetadataV1 runtime;
    std::optional<std::string> prompt_snippet;
    ToolCapabilitySourceV1 source;
    std::optional<nlohmann::json> output_schema;
    ToolSafetyMetadataV1 safety;
};

struct CapabilityBinding {
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
};

struct ResolvedCapabilityBinding {
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
    std::string runtime_tool_id;
    bool requires_approval = false;

    bool operator==(ResolvedCapabilityBinding const&) const = default;
};

// What a language model is offered for one tool.
struct LlmToolDefinition {
    std::string name; // the model-facing name
    std::string description;
    nlohmann::json parameters;

    // {"type": "function", "function": {"name", "description", "parameters"}}
    [[nodiscard]] nlohmann::json to_json() const;
};

// A model-safe name: the name itself when it is non-empty and every byte is an ASCII letter,
// digit, "_" or "-"; otherwise each other byte becomes "_" (an empty name "tool"), then "__" and
// the 16-digit FNV-1a 64 hash of the name. A name already in `used` gets the hash (if it had
// none) and "_2", "_3"... The result is added to `used`.
[[nodiscard]] std::string unique_runtime_tool_name(std::string_view name, std::set<std::string>& used);
[[nodiscard]] std::string model_safe_tool_name(std::string_view name);

using VisibleTools = std::map<std::string, RegisteredTool, std::less<>>;
// Alias -> tool name, the names taken in ascending byte order so that the first of a group of
// names that sanitise alike keeps the plain form.
[[nodiscard]] std::map<std::string, std::string, std::less<>> build_tool_aliases(VisibleTools const& tools);

// A call request is absent or carries whether the call needs approval.
struct ToolPermissionRequest {
    bool needs_approval = false;
};
[[nodiscard]] ToolPermissionDecision check_tool_permission(std::optional<ToolPermissionRequest> const& request,
                                                           ChatPermissionMode mode);

class ToolRegistry {
public:
    // Around the capability catalogue that start-up restored (or an empty one).
    explicit ToolRegistry(std::shared_ptr<CapabilityCatalog> catalog = std::make_shared<CapabilityCatalog>());
    ToolRegistry(ToolRegistry const&) = delete;
    ToolRegistry& operator=(ToolRegistry const&) = delete;

    [[nodiscard]] CapabilityCatalog& catalog() const { return *catalog_; }

    // Moves whenever what the registry lists may have changed (4); equal values mean equal lists.
    [[nodiscard]] std::uint64_t generation() const;

    // Registration: the descriptor derived from the tool alone (version "legacy-v1", runtime
    // "tool_registry"), or from the tool and its definition. Fails only when the snapshot write fails;
    // the tool and its capability stay registered then.
    [[nodiscard]] boost::asio::awaitable<Result<void>> register_legacy_tool(RegisteredTool tool);
    [[nodiscard]] boost::asio::awaitable<Result<void>> register_tool_with_capability(RegisteredTool tool,
                                                                                    ToolCapabilitySpec definition);
    [[nodiscard]] boost::asio::awaitable<Result<void>> register_tool(RegisteredTool tool,
                                                                     ToolCapabilityDescriptorV1 descriptor);

    // Attaches the storage and restores the stored capabilities that this run has not registered
    // as unavailable; gives how many were restored.
    [[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>>
    restore_capability_snapshots(std::shared_ptr<storage::StorageEngine> engine);

    // Removes the tool and the capabilities whose runtime tool id is its name; stored snapshots
    // stay. An unknown name changes nothing.
    void unregister_tool(std::string_view name);
    // Removes every tool of the source key; their capabilities stay, unavailable with the reason
    // "provider_disconnected", and are written as snapshots. Gives the number of tools removed.
    [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> unregister_tools_by_source(std::string key);

    // While a key is offline its tools and capabilities are hidden, never removed.
    void disable_tool_source(std::string_view key);
    void enable_tool_source(std::string_view key);

    [[nodiscard]] VisibleTools list_visible_tools() const;
    [[nodiscard]] std::vector<RegisteredTool> list_tools() const;
    [[nodiscard]] std::vector<RegisteredTool> list_tools_by_category(ToolSourceCategory category) const;
    // One per visible tool, by name in byte order, named by the tool's alias.
    [[nodiscard]] std::vector<LlmToolDefinition> llm_tool_definitions() const;

    // Runs the visible tool of the name or alias. Fails only when there is no such tool
    // ("工具不存在: " + the name); a failing handler gives a failed result.
    [[nodiscard]] boost::asio::awaitable<Result<ToolExecutionResult>>
    execute_tool(std::string name, std::string call_id, nlohmann::json arguments);
    [[nodiscard]] boost::asio::awaitable<Result<ToolExecutionResult>>
    execute_registered_tool(std::string name, std::string call_id, nlohmann::json arguments,
                            std::optional<ToolCallContext> context);

    [[nodiscard]] Result<bool> tool_requires_approval(std::string_view name) const;
    [[nodiscard]] std::optional<RegisteredTool> get_tool(std::string_view name) const;

    // The catalogue's nodes in ascending capability id, without those of offline sources.
    [[nodiscard]] std::vector<ExecutableToolNodeV1> list_enabled_capabilities() const;
    [[nodiscard]] std::optional<ExecutableToolNodeV1> get_enabled_capability(std::string_view capability_id) const;
    [[nodiscard]] bool capability_source_disabled(ExecutableToolNodeV1 const& node) const;

    // Checks a binding against the current capability: known, same version and schema hash,
    // available, its tool visible.
    [[nodiscard]] Result<ResolvedCapabilityBinding> resolve_capability_binding(CapabilityBinding const& binding) const;

private:
    // A tool of an offline source; the caller holds the offline-sources lock.
    [[nodiscard]] bool hidden(RegisteredTool const& tool) const;
    [[nodiscard]] std::optional<RegisteredTool> find_visible(std::string_view name) const;

    std::shared_ptr<CapabilityCatalog> catalog_;
    mutable std::shared_mutex tools_lock_;
    std::map<std::string, RegisteredTool, std::less<>> tools_;
    mutable std::shared_mutex offline_lock_;
    std::set<std::string, std::less<>> offline_sources_;
    // Changes of the tools map and the offline sources; the catalogue counts its own.
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace tarvex::tools
