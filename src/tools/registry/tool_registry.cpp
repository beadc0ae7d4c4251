#include "tools/registry/tool_registry.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tools/capability_projection.hpp"
#include "tools/capability_snapshots.hpp"

namespace tarvex::tools {

namespace {

using json = nlohmann::json;

constexpr std::string_view target = "tarvex::tools::registry";
constexpr std::string_view disconnected_reason = "provider_disconnected";

bool model_safe_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::uint64_t fnv1a_64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string_view category_log_text(ToolSourceCategory category)
{
    switch (category) {
    case ToolSourceCategory::Builtin: return "Builtin";
    case ToolSourceCategory::NodePackage: return "NodePackage";
    case ToolSourceCategory::Mcp: return "Mcp";
    }
    return "Builtin";
}

AppError unknown_tool(std::string_view name) { return AppError::invalid_input(fmt::format("工具不存在: {}", name)); }

// The fields every registration path fills alike.
ToolCapabilityDescriptorV1 base_descriptor(RegisteredTool const& tool)
{
    ToolCapabilityDescriptorV1 descriptor;
    descriptor.runtime_tool_id = tool.name;
    descriptor.llm_alias = model_safe_tool_name(tool.name);
    descriptor.title = tool.name;
    descriptor.description = tool.description;
    descriptor.input_schema = tool.input_schema;
    return descriptor;
}

} // namespace

std::string_view tool_permission_decision_text(ToolPermissionDecision decision)
{
    switch (decision) {
    case ToolPermissionDecision::Allow: return "allow";
    case ToolPermissionDecision::Ask: return "ask";
    case ToolPermissionDecision::Deny: return "deny";
    }
    return "deny";
}

ToolHandler make_tool_handler(ToolHandlerFunction function)
{
    return std::make_shared<ToolHandlerFunction const>(std::move(function));
}

std::string tool_source_key(ToolSource const& source)
{
    if (auto const* mcp = std::get_if<McpToolSource>(&source))
        return "mcp:" + mcp->server_name;
    return std::get<ProviderToolSource>(source).provider_id;
}

bool source_matches_key(ToolSource const& source, std::string_view key) { return tool_source_key(source) == key; }

namespace {

// Every byte outside letters, digits, ".", "_" and "-" becomes "-"; "-" trimmed at both ends.
std::string normalized_source_part(std::string_view text)
{
    auto normalized = replace_unkept_chars(text, "._-", '-');
    auto first = normalized.find_first_not_of('-');
    if (first == std::string::npos)
        return {};
    auto last = normalized.find_last_not_of('-');
    return normalized.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> capability_source_id(RegisteredTool const& tool)
{
    std::string key;
    if (tool.source)
        key = tool_source_key(*tool.source);
    else
        switch (tool.category) {
        case ToolSourceCategory::Builtin: key = "tarvex:builtin"; break;
        case ToolSourceCategory::NodePackage: key = "tarvex:package"; break;
        case ToolSourceCategory::Mcp: key = "mcp:unknown"; break;
        }
    if (tool.category == ToolSourceCategory::Builtin && key == "tarvex.builtins")
        return "tarvex:builtin:" + normalized_source_part(tool.name);
    if (key == "tool-plugin:doc-ai")
        return "tarvex:builtin:doc_ai";
    if (key == "tarvex.office_runtime")
        return "tarvex:builtin:office_runtime";
    if (key.starts_with("mcp:"))
        return key;
    if (key.starts_with("chrome:"))
        return key;
    if (tool.category == ToolSourceCategory::Mcp)
        return "mcp:" + key;
    auto normalized = normalized_source_part(key);
    if (normalized.empty())
        return std::nullopt;
    return (tool.category == ToolSourceCategory::Builtin ? "tarvex:builtin:" : "tarvex:package:") + normalized;
}

json LlmToolDefinition::to_json() const
{
    return json{{"type", "function"},
                {"function", json{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

std::string unique_runtime_tool_name(std::string_view name, std::set<std::string>& used)
{
    bool const plain = !name.empty() && std::ranges::all_of(name, [](char c) { return model_safe_byte(c); });
    auto hashed_form = [name] {
        std::string base;
        base.reserve(name.size() + 18);
        for (char c : name)
            base.push_back(model_safe_byte(static_cast<unsigned char>(c)) ? c : '_');
        if (base.empty())
            base = "tool";
        return fmt::format("{}__{:016x}", base, fnv1a_64(name));
    };
    std::string candidate = plain ? std::string(name) : hashed_form();
    if (used.insert(candidate).second)
        return candidate;
    auto const stem = fmt::format("{}__{:016x}", candidate, fnv1a_64(name));
    for (std::uint64_t n = 2;; ++n) {
        auto numbered = fmt::format("{}_{}", stem, n);
        if (used.insert(numbered).second)
            return numbered;
    }
}

std::string model_safe_tool_name(std::string_view name)
{
    std::set<std::string> used;
    return unique_runtime_tool_name(name, used);
}

std::map<std::string, std::string, std::less<>> build_tool_aliases(VisibleTools const& tools)
{
    // The map is ordered by byte, so its order is the order of the names.
    std::set<std::string> used;
    std::map<std::string, std::string, std::less<>> aliases;
    for (auto const& [name, tool] : tools)
        aliases.emplace(unique_runtime_tool_name(name, used), name);
    return aliases;
}

ToolPermissionDecision check_tool_permission(std::optional<ToolPermissionRequest> const& request,
                                             ChatPermissionMode mode)
{
    if (!request)
        return ToolPermissionDecision::Deny;
    if (mode == ChatPermissionMode::FullAccess)
        return ToolPermissionDecision::Allow;
    if (request->needs_approval)
        return ToolPermissionDecision::Ask;
    return mode == ChatPermissionMode::AutoReview ? ToolPermissionDecision::Allow : ToolPermissionDecision::Ask;
}

ToolRegistry::ToolRegistry(std::shared_ptr<CapabilityCatalog> catalog) : catalog_(std::move(catalog)) {}

boost::asio::awaitable<Result<void>> ToolRegistry::register_legacy_tool(RegisteredTool tool)
{
    auto descriptor = base_descriptor(tool);
    descriptor.capability_id = tool.name;
    descriptor.capability_version = "legacy-v1";
    descriptor.runtime = {"tool_registry", std::nullopt};
    descriptor.schema_hash = capability_schema_hash(tool.input_schema, std::nullopt);
    if (tool.source)
        descriptor.source.provider_id = tool_source_key(*tool.source);
    descriptor.source.category = tool.category;
    descriptor.safety.requires_approval = tool.requires_approval;
    co_return co_await register_tool(std::move(tool), std::move(descriptor));
}

boost::asio::awaitable<Result<void>> ToolRegistry::register_tool_with_capability(RegisteredTool tool,
                                                                                ToolCapabilitySpec definition)
{
    auto descriptor = base_descriptor(tool);
    descriptor.capability_id = std::move(definition.capability_id);
    descriptor.capability_version = std::move(definition.capability_version);
    descriptor.prompt_guidelines = std::move(definition.prompt_guidelines);
    descriptor.direct_intent_examples = std::move(definition.direct_intent_examples);
    descriptor.runtime = std::move(definition.runtime);
    descriptor.schema_hash = capability_schema_hash(tool.input_schema, definition.output_schema);
    descriptor.prompt_snippet = std::move(definition.prompt_snippet);
    descriptor.source = std::move(definition.source);
    descriptor.output_schema = std::move(definition.output_schema);
    descriptor.safety = definition.safety;
    co_return co_await register_tool(std::move(tool), std::move(descriptor));
}

boost::asio::awaitable<Result<void>> ToolRegistry::register_tool(RegisteredTool tool,
                                                                 ToolCapabilityDescriptorV1 descriptor)
{
    {
        std::unique_lock lock(tools_lock_); // (1): nothing below suspends
        auto const name = tool.name;
        if (tools_.contains(name))
            log::warn(target, "工具已存在，覆盖注册", {{"tool", name}});
        log::info(target, "工具已注册",
                  {{"tool", name},
                   {"capability_id", descriptor.capability_id},
                   {"category", category_log_text(tool.category)},
                   {"requires_approval", tool.requires_approval},
                   {"source", tool.source ? tool_source_key(*tool.source) : std::string("unknown")}});
        tools_.insert_or_assign(name, std::move(tool));
        ++generation_; // (4)
    }
    auto node = catalog_->register_tool_capability(descriptor);
    co_return co_await catalog_->persist_tool_capability_snapshot(std::move(descriptor), std::move(node));
}

boost::asio::awaitable<Result<std::uint32_t>>
ToolRegistry::restore_capability_snapshots(std::shared_ptr<storage::StorageEngine> engine)
{
    co_return co_await tools::restore_capability_snapshots(*catalog_, std::move(engine));
}

void ToolRegistry::unregister_tool(std::string_view name)
{
    {
        std::unique_lock lock(tools_lock_);
        auto found = tools_.find(name);
        if (found == tools_.end()) {
            log::debug(target, "注销不存在的工具，忽略", {{"tool", name}});
            return;
        }
        tools_.erase(found);
        ++generation_; // (4)
        log::info(target, "工具已注销", {{"tool", name}});
    }
    catalog_->remove_runtime_tool_capabilities(name);
}

boost::asio::awaitable<Result<std::size_t>> ToolRegistry::unregister_tools_by_source(std::string key)
{
    std::size_t removed = 0;
    {
        std::unique_lock lock(tools_lock_);
        removed = std::erase_if(tools_, [&key](auto const& entry) {
            return entry.second.source && source_matches_key(*entry.second.source, key);
        });
        if (removed > 0)
            ++generation_; // (4)
    }
    auto ghosts = catalog_->mark_source_unavailable(key, disconnected_reason);
    for (auto& ghost : ghosts) {
        auto saved = co_await catalog_->persist_tool_capability_snapshot(ghost.descriptor, ghost.node);
        CO_TRY(saved);
    }
    log::info(target, "按来源批量注销工具", {{"source", key}, {"removed", removed}, {"ghosts", ghosts.size()}});
    co_return removed;
}

void ToolRegistry::disable_tool_source(std::string_view key)
{
    std::unique_lock lock(offline_lock_);
    if (offline_sources_.emplace(key).second)
        ++generation_; // (4)
}

void ToolRegistry::enable_tool_source(std::string_view key)
{
    std::unique_lock lock(offline_lock_);
    if (auto found = offline_sources_.find(key); found != offline_sources_.end()) {
        offline_sources_.erase(found);
        ++generation_; // (4)
    }
}

std::uint64_t ToolRegistry::generation() const
{
    // Both counters only grow, so their sum moves whenever either does.
    return generation_.load() + catalog_->generation();
}

VisibleTools ToolRegistry::list_visible_tools() const
{
    std::shared_lock offline(offline_lock_); // (2)
    std::shared_lock lock(tools_lock_);
    VisibleTools visible;
    for (auto const& [name, tool] : tools_) {
        if (hidden(tool))
            continue;
        visible.emplace_hint(visible.end(), name, tool);
    }
    return visible;
}

std::vector<RegisteredTool> ToolRegistry::list_tools() const
{
    std::vector<RegisteredTool> tools;
    for (auto& [name, tool] : list_visible_tools())
        tools.push_back(std::move(tool));
    return tools;
}

std::vector<RegisteredTool> ToolRegistry::list_tools_by_category(ToolSourceCategory category) const
{
    std::vector<RegisteredTool> tools;
    for (auto& [name, tool] : list_visible_tools())
        if (tool.category == category)
            tools.push_back(std::move(tool));
    return tools;
}

std::vector<LlmToolDefinition> ToolRegistry::llm_tool_definitions() const
{
    auto visible = list_visible_tools(); // ordered by name in byte order
    std::map<std::string_view, std::string_view> alias_of;
    auto aliases = build_tool_aliases(visible);
    for (auto const& [alias, name] : aliases)
        alias_of.emplace(name, alias);
    std::vector<LlmToolDefinition> definitions;
    definitions.reserve(visible.size());
    for (auto const& [name, tool] : visible) {
        auto alias = alias_of.find(name);
        definitions.push_back({std::string(alias != alias_of.end() ? alias->second : std::string_view(name)),
                               tool.description, tool.input_schema});
    }
    return definitions;
}

bool ToolRegistry::hidden(RegisteredTool const& tool) const
{
    return tool.source && !offline_sources_.empty() && offline_sources_.contains(tool_source_key(*tool.source));
}

std::optional<RegisteredTool> ToolRegistry::find_visible(std::string_view name) const
{
    // Only the names are copied to resolve an alias, and only the tool found is copied whole:
    // the aliases are those of the visible tools when the names were taken.
    std::vector<std::string> names;
    {
        std::shared_lock offline(offline_lock_); // (2)
        std::shared_lock lock(tools_lock_);
        names.reserve(tools_.size());
        for (auto const& [tool_name, tool] : tools_)
            if (!hidden(tool))
                names.push_back(tool_name);
    }
    std::string resolved(name);
    if (!std::ranges::binary_search(names, name, std::less<>{})) {
        // Aliases are given in name order, so the first alias that matches is the one the
        // whole alias map would hold.
        std::set<std::string> used;
        for (auto const& tool_name : names)
            if (unique_runtime_tool_name(tool_name, used) == name) {
                resolved = tool_name;
                break;
            }
    }
    std::shared_lock offline(offline_lock_);
    std::shared_lock lock(tools_lock_);
    auto found = tools_.find(resolved);
    if (found == tools_.end() || hidden(found->second))
        return std::nullopt;
    return found->second;
}

boost::asio::awaitable<Result<ToolExecutionResult>> ToolRegistry::execute_tool(std::string name, std::string call_id,
                                                                               json arguments)
{
    co_return co_await execute_registered_tool(std::move(name), std::move(call_id), std::move(arguments),
                                               std::nullopt);
}

boost::asio::awaitable<Result<ToolExecutionResult>>
ToolRegistry::execute_registered_tool(std::string name, std::string call_id, json arguments,
                                      std::optional<ToolCallContext> context)
{
    auto const started = std::chrono::steady_clock::now();
    auto tool = find_visible(name);
    if (!tool)
        co_return std::unexpected(unknown_tool(name));
    // Only the name and the shared handler outlive the look-up; no lock is held from here.
    auto const resolved = std::move(tool->name);
    auto const handler = std::move(tool->handler);
    tool.reset();

    auto output = co_await (*handler)(std::move(arguments), std::move(context));
    auto const duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (output) {
        log::info(target, "工具执行成功", {{"tool", resolved}, {"llm_tool", name}, {"duration_ms", duration_ms}});
        co_return succeeded_tool_result(resolved, std::move(call_id), std::move(*output), duration_ms);
    }
    auto error_text = format_app_error(output.error());
    log::warn(target, "工具执行失败", {{"tool", resolved}, {"llm_tool", name}, {"error", error_text}});
    co_return failed_tool_result(resolved, std::move(call_id), std::move(error_text), duration_ms);
}

Result<bool> ToolRegistry::tool_requires_approval(std::string_view name) const
{
    auto tool = find_visible(name);
    if (!tool)
        return std::unexpected(unknown_tool(name));
    return tool->requires_approval;
}

std::optional<RegisteredTool> ToolRegistry::get_tool(std::string_view name) const { return find_visible(name); }

bool ToolRegistry::capability_source_disabled(ExecutableToolNodeV1 const& node) const
{
    if (!node.source.provider_id)
        return false;
    std::shared_lock lock(offline_lock_);
    return offline_sources_.contains(*node.source.provider_id);
}

std::vector<ExecutableToolNodeV1> ToolRegistry::list_enabled_capabilities() const
{
    auto nodes = catalog_->list_tool_capabilities();
    std::erase_if(nodes, [this](auto const& node) { return capability_source_disabled(node); });
    return nodes;
}

std::optional<ExecutableToolNodeV1> ToolRegistry::get_enabled_capability(std::string_view capability_id) const
{
    auto node = catalog_->get_tool_capability(capability_id);
    if (!node || capability_source_disabled(*node))
        return std::nullopt;
    return node;
}

Result<ResolvedCapabilityBinding> ToolRegistry::resolve_capability_binding(CapabilityBinding const& binding) const
{
    auto node = get_enabled_capability(binding.capability_id);
    if (!node)
        return std::unexpected(AppError::invalid_input(fmt::format("能力不存在: {}", binding.capability_id)));
    if (binding.capability_version != node->capability_version || binding.schema_hash != node->schema_hash)
        return std::unexpected(AppError::validation(fmt::format("能力绑定已过期: {}", binding.capability_id)));
    if (node->availability.kind != CapabilityAvailabilityKind::Available)
        return std::unexpected(AppError::validation(
            fmt::format("能力当前不可用: {} ({})", binding.capability_id, node->availability.reason)));
    if (!get_tool(node->runtime_tool_id))
        return std::unexpected(AppError::validation(fmt::format("能力运行时已离线: {}", binding.capability_id)));
    auto requires_approval = TRY(tool_requires_approval(node->runtime_tool_id));
    return ResolvedCapabilityBinding{node->capability_id, node->capability_version, node->schema_hash,
                                     node->runtime_tool_id, requires_approval};
}

} // namespace tarvex::tools
