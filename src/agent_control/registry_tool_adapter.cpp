/*
 * Turns the capabilities of a tool registry into a host-tool catalog and runs registered tools on
 * request. An execution resolves the name, rebuilds the catalog, checks availability and
 * permission, writes the audit row, and only then spawns the tool; the output is reshaped into
 * content items plus details. running_ maps a call id to the state shared by the waiting request,
 * the tool's task and a cancel, and whichever of the last two first takes the one-shot sender
 * gives the answer. running_mutex_ guards the map and each call's own mutex guards its sender;
 * neither lock is held across an await.
 */
#include "agent_control/registry_tool_adapter.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.hpp"
#include "core/json_write.hpp"
#include "core/oneshot.hpp"
#include "core/text.hpp"
#include "storage/core_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_control {

namespace {

using tools::ToolSourceCategory;

// The prefixes end in a colon because the cleaned provider id is appended directly: a NodePackage
// provider "foo" becomes "tarvex:package:foo".
std::string_view category_prefix(ToolSourceCategory category)
{
    switch (category) {
    case ToolSourceCategory::Builtin: return "tarvex:builtin:";
    case ToolSourceCategory::NodePackage: return "tarvex:package:";
    case ToolSourceCategory::Mcp: return "mcp:";
    }
    // Reached for a category value that no case matches, which then gets the same label as an MCP
    // source.
    return "mcp:";
}

// Keeps ASCII letters, digits, '-', '.' and '_', and puts one '-' in place of any other character.
// Stepping by the length of the UTF-8 sequence makes a multi-byte character cost a single dash, so
// "café x" becomes "caf--x".
std::string replace_unsafe(std::string_view provider_id)
{
    std::string out;
    std::size_t offset = 0;
    while (offset < provider_id.size()) {
        auto c = static_cast<unsigned char>(provider_id[offset]);
        std::size_t length = utf8_sequence_length(provider_id, offset);
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        out.push_back(safe ? static_cast<char>(c) : '-');
        offset += length;
    }
    return out;
}

// The class decides more than a label: execute_host_tool asks for approval whenever it is
// "irreversible", even if requires_approval is false.
std::string action_class(tools::ExecutableToolNodeV1 const& node)
{
    auto const& safety = node.safety;
    bool read_only = safety.read_only.value_or(false);
    // With no statement about destructiveness the tool's origin decides. A tool that is not
    // read-only and needs no approval is "reversible_write" when built in, but "irreversible" from
    // a package or an MCP server.
    if (!safety.destructive) {
        if (safety.requires_approval)
            return "irreversible";
        if (read_only)
            return "read";
        return node.source.category == ToolSourceCategory::Builtin ? "reversible_write" : "irreversible";
    }
    // Here destructive is known to hold a value, so the dereference is valid. An explicit false is
    // believed for every source: an MCP tool with destructive false and no read_only flag is
    // "reversible_write".
    if (safety.requires_approval || *safety.destructive)
        return "irreversible";
    return read_only ? "read" : "reversible_write";
}

// Reduces a tool's output to text and image items. Elements of another shape are skipped one by
// one, and a result that yields no item falls back to the whole output as one text, so the
// returned array is never empty.
json content_items(json const& output)
{
    auto items = json::array();
    if (output.is_object()) {
        auto content = output.find("content");
        if (content != output.end() && content->is_array())
            for (auto const& element : *content) {
                if (!element.is_object())
                    continue;
                auto type = element.find("type");
                if (type == element.end() || !type->is_string())
                    continue;
                auto text = element.find("text");
                bool has_text = text != element.end() && text->is_string();
                if (*type == "text" && has_text) {
                    items.push_back({{"type", "text"}, {"text", *text}});
                } else if (*type == "image") {
                    // An image passes only with non-empty string data and a MIME type starting
                    // with "image/"; otherwise it is dropped without a placeholder.
                    auto data = element.find("data");
                    auto mime = element.find("mimeType");
                    if (data != element.end() && data->is_string() && !data->get_ref<std::string const&>().empty() &&
                        mime != element.end() && mime->is_string() &&
                        mime->get_ref<std::string const&>().starts_with("image/"))
                        items.push_back({{"type", "image"}, {"data", *data}, {"mimeType", *mime}});
                } else if (*type == "resource") {
                    // A resource is flattened to text: its own text if it has one, else its uri,
                    // so that at least the reference remains.
                    auto uri = element.find("uri");
                    if (has_text)
                        items.push_back({{"type", "text"}, {"text", *text}});
                    else if (uri != element.end() && uri->is_string())
                        items.push_back({{"type", "text"}, {"text", *uri}});
                }
            }
    }
    // Covers plain strings, objects without a content array, and arrays whose elements were all
    // skipped. A string is used as it stands, since serializing it would add quotes and escapes.
    if (items.empty()) {
        std::string text;
        if (output.is_string()) {
            text = output.get<std::string>();
        } else {
            // Stored text in a result (a search's hits) costs its own invalid bytes only.
            text = write_json_text(output);
        }
        items.push_back({{"type", "text"}, {"text", std::move(text)}});
    }
    return items;
}

Task<void> write_audit(std::shared_ptr<storage::WriteActorHandle const> const& sink, std::string action, json detail)
{
    // Built before the await: g++ 12 destroys temporaries of a co_await expression twice.
    storage::InsertAuditLog row{std::move(action), std::move(detail)};
    auto written = co_await sink->submit(std::move(row));
    co_return written;
}

} // namespace

// The default for handlers that keep no record: the decision is ignored, and false says that
// nothing was written.
Task<bool> HostToolAdapter::record_tool_approval_decision(std::string, std::string, std::string, std::string,
                                                          std::optional<std::string>, bool)
{
    co_return false;
}

// Either the source or the name is enough. "browser_click" counts from any source, whereas
// "mcp:chrome" and "mcp:playwright" must match exactly, so "mcp:chrome2" counts only if its tool
// name has the prefix.
bool is_browser_tool(std::string_view source, std::string_view name)
{
    return source == "mcp:chrome" || source == "mcp:playwright" || source.starts_with("chrome:") ||
           name.starts_with("browser_");
}

// Builds the catalog entry of one capability, or nothing when no source can be named for it. The
// registered tool's source wins; without one the provider id is used, unchanged if it already
// starts with "mcp:" or "chrome:", else cleaned and prefixed, so an Mcp provider "my server" gives
// "mcp:my-server".
std::optional<HostToolEntry> classify_host_tool_capability(
    tools::ExecutableToolNodeV1 const& node, std::map<std::string, tools::RegisteredTool, std::less<>> const& registered,
    std::set<std::string> const& preferred_sources)
{
    auto tool = registered.find(node.runtime_tool_id);
    bool is_registered = tool != registered.end();
    std::optional<std::string> source;
    if (is_registered)
        source = tools::capability_source_id(tool->second);
    auto const& provider = node.source.provider_id;
    if (!source && provider) {
        if (provider->starts_with("mcp:") || provider->starts_with("chrome:"))
            source = *provider;
        else
            source = std::string(category_prefix(node.source.category)) + replace_unsafe(*provider);
    }
    if (!source)
        return std::nullopt;

    tools::CapabilityCatalogEntry entry;
    // Registration matters only in the Available case: an enabled capability with no runtime tool
    // behind it is listed as unavailable, with a reason, instead of being left out. The other two
    // states keep their own reason even if the tool is registered.
    switch (node.availability.kind) {
    case tools::CapabilityAvailabilityKind::Unavailable:
        entry.availability = "unavailable";
        entry.unavailable_reason = node.availability.reason;
        break;
    case tools::CapabilityAvailabilityKind::NeedsReview:
        entry.availability = "needs_review";
        entry.unavailable_reason = node.availability.reason;
        break;
    case tools::CapabilityAvailabilityKind::Available:
        entry.availability = is_registered ? "available" : "unavailable";
        if (!is_registered)
            entry.unavailable_reason = "runtime_not_registered";
        break;
    }
    entry.capability_id = node.capability_id;
    entry.capability_version = node.capability_version;
    entry.schema_hash = node.schema_hash;
    entry.name = node.llm_alias;
    entry.description = node.description;
    entry.prompt_snippet = node.prompt_snippet;
    entry.prompt_guidelines = node.prompt_guidelines;
    entry.direct_intent_examples = node.direct_intent_examples;
    entry.input_schema = node.input_schema;
    entry.source = *source;
    entry.action_class = action_class(node);
    entry.requires_approval = node.safety.requires_approval;
    // The raw provider id is tested too, because cleaning may have changed it: a preference for
    // "my server" still matches a source of "mcp:my-server".
    entry.preferred = preferred_sources.contains(*source) || (provider && preferred_sources.contains(*provider));
    // Must be computed before the return, which moves the entry and with it the strings read here.
    bool browser = is_browser_tool(entry.source, entry.name);
    return HostToolEntry{std::move(entry), browser};
}

// A tool that ran but reported failure is still a result, marked by isError; the error side of
// Result is left for calls that produced no outcome. The details keep the full output next to the
// reduced content.
json host_tool_result(tools::ToolExecutionResult const& outcome)
{
    auto evidence = json::array(), artifacts = json::array(), limitations = json::array();
    for (auto const& item : outcome.outcome.evidence)
        evidence.push_back(item);
    for (auto const& item : outcome.outcome.artifacts)
        artifacts.push_back(item);
    for (auto const& item : outcome.outcome.limitations)
        limitations.push_back(item);
    json details{{"toolName", outcome.tool_name},
                 {"durationMs", outcome.duration_ms},
                 {"output", outcome.output},
                 {"executionStatus", std::string(tools::execution_status_text(outcome.outcome.execution_status))},
                 {"capabilityStatus", std::string(tools::capability_status_text(outcome.outcome.capability_status))},
                 {"evidence", std::move(evidence)},
                 {"artifacts", std::move(artifacts)},
                 {"limitations", std::move(limitations)}};
    return json{{"result", {{"content", content_items(outcome.output)}, {"details", std::move(details)}, {"isError", !outcome.success}}}};
}

// One tool execution in its own task. The task runs on a strand of its own, so that its
// cancellation signal, which is not thread-safe, is only ever emitted there.
struct RegistryToolAdapter::RunningCall {
    explicit RunningCall(Runtime& runtime) : strand(asio::make_strand(runtime.io())) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal abort;
    // Guards sender alone. It is needed because the task finishes on the strand while a cancel may
    // run on another thread.
    std::mutex mutex;
    std::optional<OneShotSender<json>> sender; // taken by the first of the finished task and cancel
};

RegistryToolAdapter::RegistryToolAdapter(Runtime& runtime, std::shared_ptr<tools::ToolRegistry> registry,
                                         RegistryToolAdapterOptions options)
    : runtime_(runtime), registry_(std::move(registry)), options_(std::move(options))
{
}

Task<std::vector<HostToolEntry>> RegistryToolAdapter::list_host_tool_catalog()
{
    std::map<std::string, tools::RegisteredTool, std::less<>> registered;
    for (auto& tool : registry_->list_tools())
        registered.insert_or_assign(tool.name, std::move(tool)); // the latest of one name stays
    std::vector<HostToolEntry> entries;
    for (auto const& node : registry_->list_enabled_capabilities())
        if (auto entry = classify_host_tool_capability(node, registered, options_.preferred_sources))
            entries.push_back(std::move(*entry));
    // Supplied entries go in after the registry's own. The stable sort keeps that order among
    // equal names and unique keeps the first, so a registry entry wins over a supplied one of the
    // same name. The sort must come first, as unique compares neighbours only.
    entries.insert(entries.end(), options_.supplied_entries.begin(), options_.supplied_entries.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto const& a, auto const& b) { return a.entry.name < b.entry.name; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](auto const& a, auto const& b) { return a.entry.name == b.entry.name; }),
                  entries.end());
    co_return entries;
}

std::optional<std::uint64_t> RegistryToolAdapter::catalog_generation() const { return registry_->generation(); }

// The checks run from existence to permission, and the tool starts only after the last one has
// passed. An error from the catalog or the audit write ends the call before anything runs.
Task<json> RegistryToolAdapter::execute_host_tool(std::string name, std::string call_id, json arguments,
                                                  bool approval_granted)
{
    std::optional<std::string> registered_name;
    for (auto const& tool : registry_->list_tools()) {
        std::set<std::string> none;
        // The caller may use the registry name or the runtime name derived from it. The set is
        // fresh for each tool, so each name is derived as if no other were taken; the first match
        // wins.
        if (tool.name == name || tools::unique_runtime_tool_name(tool.name, none) == name) {
            registered_name = tool.name;
            break;
        }
    }
    if (!registered_name)
        co_return std::unexpected(AppError::invalid_input("host tool does not exist"));
    auto listed = co_await list_host_tool_catalog();
    auto catalog = CO_TRY(listed);
    // The name must also be a catalog name. A supplied entry alone is not enough to run, since the
    // registry lookup above has already refused a name with no registered tool.
    auto found = std::find_if(catalog.begin(), catalog.end(), [&](auto const& item) { return item.entry.name == name; });
    if (found == catalog.end())
        co_return std::unexpected(AppError::invalid_input("host tool is not discoverable"));
    auto const& entry = found->entry;
    if (entry.availability != "available")
        co_return std::unexpected(AppError::validation("host tool is not executable: " + entry.availability));

    bool needs_approval = entry.requires_approval || entry.action_class == "irreversible";
    auto decision = tools::check_tool_permission(tools::ToolPermissionRequest{needs_approval}, options_.permission_mode);
    // The row is written before the decision is acted on, so denied and unapproved calls are
    // recorded too. If the write fails, the tool does not run.
    if (options_.audit_sink) {
        json detail{{"sessionId", options_.session_id ? json(*options_.session_id) : json(nullptr)},
                    {"callId", call_id},
                    {"capabilityId", entry.capability_id},
                    {"schemaHash", entry.schema_hash},
                    {"permissionMode", std::string(config::chat_permission_mode_name(options_.permission_mode))},
                    {"actionClass", entry.action_class},
                    {"availability", entry.availability},
                    {"decision", std::string(tools::tool_permission_decision_text(decision))},
                    {"approvalGranted", approval_granted}};
        std::string action = "agent.tool.call";
        auto audited = co_await write_audit(options_.audit_sink, std::move(action), std::move(detail));
        CO_TRY(audited);
    }
    // Deny is final: approval_granted helps only where the decision is Ask.
    if (decision == tools::ToolPermissionDecision::Deny)
        co_return std::unexpected(AppError::security_violation("host tool execution is denied"));
    if (decision == tools::ToolPermissionDecision::Ask && !approval_granted)
        co_return std::unexpected(AppError::security_violation("host tool requires explicit user approval"));

    // Stays empty without a session id, and the tool then receives neither the audit sink nor the
    // approval flag through it.
    std::optional<tools::ToolCallContext> context;
    if (options_.session_id)
        context = tools::ToolCallContext{*options_.session_id, call_id, options_.audit_sink, approval_granted,
                                         options_.permission_mode};

    auto [sender, receiver] = make_oneshot<json>(AppError::internal("host tool task failed: dropped"));
    auto call = std::make_shared<RunningCall>(runtime_);
    call->sender.emplace(std::move(sender));
    {
        std::lock_guard lock(running_mutex_);
        running_[call_id] = call; // a later call of the same id replaces the older entry
    }
    // The tool runs as a task of its own; a cancel aborts it and answers the waiting request at
    // once (a late result of a tool that ignores the abort is dropped).
    asio::co_spawn(call->strand,
                   registry_->execute_registered_tool(*registered_name, call_id, std::move(arguments), std::move(context)),
                   asio::bind_cancellation_slot(call->abort.slot(), [call](std::exception_ptr thrown,
                                                                           Result<tools::ToolExecutionResult> executed) {
                       std::optional<OneShotSender<json>> sender;
                       {
                           // Taking the sender under the lock settles the race with a cancel, and
                           // sending happens after the lock is released. An empty sender means the
                           // cancel has already answered, so this outcome is discarded.
                           std::lock_guard lock(call->mutex);
                           sender.swap(call->sender);
                       }
                       if (!sender)
                           return;
                       // The exception is tested first, because the executed value carries no real
                       // outcome when the task threw.
                       if (thrown)
                           sender->send(std::unexpected(AppError::internal("host tool task failed: the tool threw")));
                       else if (!executed)
                           sender->send(std::unexpected(executed.error()));
                       else
                           sender->send(host_tool_result(*executed));
                   }));
    auto outcome = co_await receiver.receive();
    {
        std::lock_guard lock(running_mutex_);
        auto present = running_.find(call_id);
        // Compares the call as well as the id: if a second call with id "7" has replaced the
        // first, the first one finishing must leave the second's entry in place, or that one could
        // no longer be cancelled.
        if (present != running_.end() && present->second == call)
            running_.erase(present);
    }
    co_return outcome;
}

// True means that a call with this id was still listed, not that the tool has stopped; its result
// may even have been sent already. An unknown id gives false.
Task<bool> RegistryToolAdapter::cancel_host_tool_call(std::string call_id)
{
    std::shared_ptr<RunningCall> call;
    {
        std::lock_guard lock(running_mutex_);
        auto found = running_.find(call_id);
        if (found != running_.end())
            call = found->second;
    }
    if (!call)
        co_return false;
    std::optional<OneShotSender<json>> sender;
    {
        std::lock_guard lock(call->mutex);
        sender.swap(call->sender);
    }
    // The sender is taken before the abort is posted, so the waiting request gets the cancellation
    // error and not whatever the aborted tool returns. The posted handler holds the call, which
    // keeps the signal alive until it has been emitted.
    asio::post(call->strand, [call] { call->abort.emit(asio::cancellation_type::terminal); });
    if (sender)
        sender->send(std::unexpected(AppError::other("host tool call cancelled")));
    co_return true;
}

// Answers true only once the row is written and false when there is no audit sink; a failed write
// is returned as an error. The decision is recorded only: a later execution still relies on the
// approval_granted passed to it.
Task<bool> RegistryToolAdapter::record_tool_approval_decision(std::string name, std::string call_id,
                                                              std::string capability_id, std::string schema_hash,
                                                              std::optional<std::string> context_id, bool approved)
{
    if (!options_.audit_sink)
        co_return false;
    json detail{{"sessionId", options_.session_id ? json(*options_.session_id) : json(nullptr)},
                {"callId", call_id},
                {"toolName", name},
                {"capabilityId", capability_id},
                {"schemaHash", schema_hash},
                {"contextId", context_id ? json(*context_id) : json(nullptr)},
                {"approved", approved}};
    std::string action = "agent.tool.approval";
    auto written = co_await write_audit(options_.audit_sink, std::move(action), std::move(detail));
    CO_TRY(written);
    co_return true;
}

} // namespace tarvex::agent_control
