/*
 * Brings MCP servers into and out of service by keeping three records in step: the live connection
 * map, the registration snapshots and the tool registry. A replacement runs discover_mcp_tools,
 * then replace_mcp_server, which swaps the registered tools while their source is withheld and
 * leaves the old connection in the map. The caller must then finish with either
 * activate_mcp_connection, which swaps the connection and publishes the source, or
 * rollback_mcp_replacement, which registers the previous snapshot again. Registry access goes
 * through the port, so each step can fail and be undone separately. Connections come from the
 * manager's factory, which also hooks them up for exit and health news.
 */
#include "mcp/manager/mcp_connection_manager.hpp"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/discovery/mcp_tool_discovery.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view mcp_log_target = "tarvex::mcp";

// The failed undo steps of one operation, in the order they ran.
class UndoReport {
public:
    // The prefix must bring its own separator, since the error text is appended directly: "new
    // tool cleanup failed: " followed by the formatted error.
    void add(std::string prefix, AppError const& error) { entries_.push_back(std::move(prefix) + format_app_error(error)); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    // Entries are separated by "; " with none at the ends, so two failures "a: x" and "b: y" give
    // "a: x; b: y". An empty report gives an empty string.
    [[nodiscard]] std::string joined() const
    {
        std::string out;
        for (auto const& entry : entries_) {
            if (!out.empty())
                out += "; ";
            out += entry;
        }
        return out;
    }

private:
    std::vector<std::string> entries_;
};

// For paths that already have an error to return: the outcome of the close is dropped so that it
// can't replace the first cause. A null connection is accepted. Taking the pointer by value keeps
// the connection alive until the close has finished.
asio::awaitable<void> close_quietly(std::shared_ptr<McpConnection> connection)
{
    if (connection)
        (void)co_await connection->close();
}

// Registers new and previous tool sets by the same route, so a restore repeats exactly what a
// registration does. The snapshot is held by reference across the await and must outlive it;
// callers pass one from their own coroutine frame. Tools are always bound to the manager's shared
// connections object, not to one particular connection.
asio::awaitable<Result<void>> register_snapshot(McpConnectionManager& manager, std::string server_name,
                                                McpRegistrationSnapshot const& snapshot)
{
    co_return co_await manager.registry->register_tools(std::move(server_name), snapshot.server_info.version,
                                                        snapshot.tools, snapshot.tool_security_policy,
                                                        manager.connections);
}

} // namespace

std::string mcp_tool_source_key(std::string_view server_name)
{
    return "mcp:" + std::string(server_name);
}

// The registry call is synchronous and its outcome isn't examined, so through this port the step
// always succeeds; the Result exists for other implementations of the interface. The same holds
// for publish_tool_source and unregister_tool.
asio::awaitable<Result<void>> McpRegistryPort::withhold_tool_source(std::string key)
{
    registry_->disable_tool_source(key);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> McpRegistryPort::publish_tool_source(std::string key)
{
    registry_->enable_tool_source(key);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> McpRegistryPort::unregister_tool_source(std::string key)
{
    // Only an error is passed on; whatever the registry returns on success is dropped.
    auto removed = co_await registry_->unregister_tools_by_source(std::move(key));
    if (!removed)
        co_return std::unexpected(removed.error());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> McpRegistryPort::unregister_tool(std::string name)
{
    registry_->unregister_tool(name);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> McpRegistryPort::register_tools(std::string server_name, std::string server_version,
                                                              std::vector<McpDiscoveredTool> tools,
                                                              McpToolSecurityPolicy policy,
                                                              std::shared_ptr<McpLiveConnections> connections)
{
    co_return co_await register_mcp_discovered_tools(std::move(server_name), std::move(server_version),
                                                     std::move(tools), policy, std::move(connections), registry_);
}

// Three outcomes must be kept apart: an error, an empty optional when no tool has this alias, and
// a found tool whose source_key may itself be empty. An empty key string is turned into "no key",
// so discovery treats such a tool as belonging to somebody else.
asio::awaitable<Result<std::optional<McpFoundTool>>> McpRegistryPort::find_tool(std::string alias)
{
    auto tool = registry_->get_tool(alias);
    if (!tool)
        co_return std::optional<McpFoundTool>();
    McpFoundTool found;
    if (tool->source) {
        auto key = tools::tool_source_key(*tool->source);
        if (!key.empty())
            found.source_key = std::move(key);
    }
    co_return std::optional<McpFoundTool>(std::move(found));
}

void McpConnectionTracker::track(std::shared_ptr<McpConnection> const& connection)
{
    std::lock_guard lock(mutex_);
    // Pruning on each insertion keeps the list from growing with every connection ever made. Weak
    // pointers are stored so that tracking doesn't keep a closed connection alive.
    std::erase_if(connections_, [](auto const& weak) { return weak.expired(); });
    connections_.push_back(connection);
}

// Blocks the calling thread, so the ends make progress only if another thread is running
// runtime.io().
void McpConnectionTracker::end_all_trees(Runtime& runtime, std::chrono::milliseconds bound)
{
    // Strong references are collected under the mutex and used after it is released. They keep
    // every connection alive while its end runs, and a concurrent track() isn't held up by the
    // wait.
    std::vector<std::shared_ptr<McpConnection>> alive;
    {
        std::lock_guard lock(mutex_);
        for (auto const& weak : connections_)
            if (auto connection = weak.lock())
                alive.push_back(std::move(connection));
    }
    // All ends are started before the first wait, so they overlap instead of queueing behind one
    // another.
    std::vector<std::future<void>> ends;
    for (auto const& connection : alive)
        ends.push_back(asio::co_spawn(runtime.io(), connection->end_process_tree(), asio::use_future));
    // One deadline is shared by all waits. With a bound of 2000 ms, if the first end takes 1500 ms
    // the rest have 500 ms left together; once the deadline has passed, each remaining wait
    // returns at once. The result is ignored, so a timeout isn't reported.
    auto const deadline = std::chrono::steady_clock::now() + bound;
    for (auto& end : ends)
        (void)end.wait_until(deadline);
}

void McpHealthHook::listen(std::function<void(std::string const&)> listener)
{
    std::lock_guard lock(mutex_);
    // Replaces any earlier listener; an empty function turns notification off.
    listener_ = std::move(listener);
}

void McpHealthHook::changed(std::string const& server_name) const
{
    // The listener is copied under the mutex and called outside it, because the mutex isn't
    // recursive and a listener that called listen() would otherwise deadlock. In return, a
    // listener that has just been replaced may still receive one last call.
    std::function<void(std::string const&)> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener(server_name);
}

// The factory lambda copies `tracker` and `health`, so both members must stay declared before
// `factory` in the class: initialisation follows declaration order. It captures the shared
// pointers and not `this`, which lets a copy of the factory, such as the one discover_mcp_tools
// takes by value, remain usable without the manager. A null connection from the inner factory is
// passed through untracked.
McpConnectionManager::McpConnectionManager(Runtime& runtime, std::shared_ptr<McpToolRegistryPort> registry_port,
                                           McpConnectionFactory connection_factory)
    : mutex(runtime), connections(std::make_shared<McpLiveConnections>(runtime)), registry(std::move(registry_port)),
      tracker(std::make_shared<McpConnectionTracker>()), health(std::make_shared<McpHealthHook>()),
      factory([made = std::move(connection_factory), tracked = tracker, hook = health] {
          auto connection = made();
          if (connection) {
              tracked->track(connection);
              connection->watch_health([hook](std::string const& server_name) { hook->changed(server_name); });
          }
          return connection;
      })
{
}

// The inner factory holds `runtime` by reference, so the runtime must outlive the manager and
// every copy of its factory.
std::shared_ptr<McpConnectionManager> make_mcp_connection_manager(Runtime& runtime,
                                                                  std::shared_ptr<tools::ToolRegistry> registry)
{
    return std::make_shared<McpConnectionManager>(
        runtime, std::make_shared<McpRegistryPort>(std::move(registry)),
        [&runtime]() -> std::shared_ptr<McpConnection> { return std::make_shared<client::McpClientConnection>(runtime); });
}

Result<std::string> encode_mcp_tool_list(std::vector<McpDiscoveredTool> const& tools)
{
    // A hint the server didn't give is written as null rather than left out, so "not stated" stays
    // distinct from false: a tool with only a read-only hint yields
    // {"readOnlyHint":true,"destructiveHint":null,"idempotentHint":null}.
    auto flag = [](std::optional<bool> value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(); };
    // The ordered JSON type keeps keys in insertion order, so the assignments below fix the order
    // of the output.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& tool : tools) {
        nlohmann::ordered_json annotations;
        annotations["readOnlyHint"] = flag(tool.read_only_hint);
        annotations["destructiveHint"] = flag(tool.destructive_hint);
        annotations["idempotentHint"] = flag(tool.idempotent_hint);
        nlohmann::ordered_json entry;
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["input_schema"] = tool.input_schema;
        entry["annotations"] = std::move(annotations);
        list.push_back(std::move(entry));
    }
    std::string text;
    text.reserve(128);
    // dump() throws on strings that aren't valid UTF-8, and the names and descriptions come from
    // the server; the exception becomes an ordinary serialization error here.
    try {
        text = list.dump();
    } catch (json::exception const& error) {
        return std::unexpected(AppError::serialization(error.what()));
    }
    return text;
}

asio::awaitable<std::vector<std::string>> list_mcp_server_names(McpConnectionManager& manager)
{
    std::vector<std::string> names;
    // A cancelled wait gives an empty list, which callers can't tell from having no servers.
    auto guard = co_await manager.connections->lock.lock_shared();
    if (!guard) // only a cancelled wait
        co_return names;
    for (auto const& entry : manager.connections->connections)
        names.push_back(entry.first);
    co_return names;
}

asio::awaitable<Result<McpCallResult>> call_mcp_server_tool(McpConnectionManager& manager, std::string server_name,
                                                            std::string tool_name, json arguments)
{
    // This copy is declared before the guard and so destroyed after it, which keeps the lock
    // object alive for as long as it is held, even if the manager goes away during the call.
    auto connections = manager.connections;
    auto guard = co_await connections->lock.lock_shared();
    if (!guard)
        co_return std::unexpected(guard.error());
    auto found = connections->connections.find(server_name);
    if (found == connections->connections.end())
        co_return std::unexpected(AppError::invalid_input("MCP 服务器未连接: " + server_name));
    auto connection = found->second;
    // The shared lock is still held here, so activation or unregistration, which need it
    // exclusively, can't take this connection out of the map until the call has returned.
    auto result = co_await connection->call_tool(std::move(tool_name), std::move(arguments));
    guard->unlock();
    co_return result;
}

// Removing a server that isn't connected succeeds without touching the registry.
asio::awaitable<Result<void>> unregister_mcp_server(McpConnectionManager& manager, std::string server_name)
{
    std::shared_ptr<McpConnection> removed;
    {
        // Waiting for the exclusive lock lets running calls finish first. Once the entry is gone,
        // new calls get the "not connected" error, so the close below has no call from
        // call_mcp_server_tool running against it. The inner scope releases the lock before that
        // close is awaited.
        auto guard = co_await manager.connections->lock.lock();
        if (!guard)
            co_return std::unexpected(guard.error());
        auto found = manager.connections->connections.find(server_name);
        if (found != manager.connections->connections.end()) {
            removed = std::move(found->second);
            manager.connections->connections.erase(found);
        }
    }
    if (!removed)
        co_return Result<void>{};
    auto closed = co_await removed->close();
    removed.reset();
    if (!closed)
        co_return std::unexpected(closed.error());
    if (auto snapshot = manager.registrations.find(server_name); snapshot != manager.registrations.end())
        manager.registrations.erase(snapshot);
    co_return co_await manager.registry->unregister_tool_source(mcp_tool_source_key(server_name));
}

// Checks run from cheap to costly: connect, list, size limits, alias validity, then one registry
// lookup per alias. The registry is only read, so a failure needs nothing undone beyond closing
// the new connection.
asio::awaitable<Result<McpPreparedConnection>> discover_mcp_tools(std::shared_ptr<McpToolRegistryPort> registry,
                                                                  McpConnectionFactory factory, McpServerConfig config)
{
    auto const server_name = config.name;
    auto connection = factory();
    auto connected = co_await connection->connect(config);
    if (!connected) {
        co_await close_quietly(connection);
        co_return std::unexpected(connected.error());
    }
    auto listed = co_await connection->list_tools();
    if (!listed) {
        co_await close_quietly(connection);
        co_return std::unexpected(listed.error());
    }
    {
        // The text exists only to be measured, before any per-tool work.
        auto encoded = encode_mcp_tool_list(*listed);
        if (!encoded) {
            co_await close_quietly(connection);
            co_return std::unexpected(encoded.error());
        }
        // Both limits are inclusive: 512 tools pass and 513 fail, and a list of exactly 1,048,576
        // encoded bytes still passes.
        if (listed->size() > mcp_discovery_max_tools || encoded->size() > mcp_discovery_max_list_bytes) {
            co_await close_quietly(connection);
            co_return std::unexpected(AppError::validation(std::string(mcp_discovery_limits_text)));
        }
    }
    auto aliases = check_mcp_tool_aliases(server_name, *listed, config.tool_security_policy);
    if (!aliases) {
        co_await close_quietly(connection);
        co_return std::unexpected(aliases.error());
    }
    auto const own_key = mcp_tool_source_key(server_name);
    // An alias may already be taken only by this same server, whose old tools are removed during
    // staging. For a server "files", a tool found under "mcp:files" is skipped, while one under
    // another key, or with no key at all, is a conflict.
    for (auto const& alias : *aliases) {
        auto found = co_await registry->find_tool(alias);
        if (!found) {
            co_await close_quietly(connection);
            co_return std::unexpected(found.error());
        }
        if (!*found || (*found)->source_key == own_key)
            continue;
        co_await close_quietly(connection);
        co_return std::unexpected(AppError::validation("MCP tool alias conflicts with an existing capability: " + alias));
    }
    co_return McpPreparedConnection{std::move(*connected), std::move(connection), std::move(*listed)};
}

// On success the tool source is left withheld and the old connection is still in the map, so the
// staged result must go on to activation or rollback. The new connection is owned by this function
// until it is handed over in that result; every failure path closes it.
asio::awaitable<Result<McpStagedReplacement>> replace_mcp_server(McpConnectionManager& manager,
                                                                 McpPreparedConnection prepared, McpServerConfig config)
{
    auto const server_name = config.name;
    auto const key = mcp_tool_source_key(server_name);
    // Copied, because the snapshot travels with the staged result and must survive activation
    // overwriting the map entry.
    std::optional<McpRegistrationSnapshot> previous;
    if (auto found = manager.registrations.find(server_name); found != manager.registrations.end())
        previous = found->second;
    bool live = false;
    {
        auto guard = co_await manager.connections->lock.lock_shared();
        if (!guard) {
            co_await close_quietly(prepared.connection);
            co_return std::unexpected(guard.error());
        }
        live = manager.connections->connections.contains(server_name);
    }
    // A server must have both a live connection and a snapshot, or neither. A connection without a
    // snapshot couldn't have its tools registered again on failure, and a snapshot without a
    // connection would restore tools that reach nothing. Checking before the registry is touched
    // leaves nothing to undo.
    if (live != previous.has_value()) {
        co_await close_quietly(prepared.connection);
        co_return std::unexpected(
            AppError::runtime_integrity("MCP server " + server_name + " has no restorable registration snapshot"));
    }
    // Hides the source before its tools change, so lookups don't see the old set half removed or
    // the new one half registered.
    auto withheld = co_await manager.registry->withhold_tool_source(key);
    if (!withheld) {
        co_await close_quietly(prepared.connection);
        co_return std::unexpected(withheld.error());
    }

    // Copies rather than moves: prepared.tools is still needed below for the count and for the
    // tool-by-tool cleanup.
    McpRegistrationSnapshot fresh{prepared.server_info, prepared.tools, config.tool_security_policy};
    std::optional<AppError> cause;
    // The old set is cleared first so that a tool missing from the new list doesn't linger. A
    // failure here or in the registration is kept as the cause, and both go through the same undo.
    auto cleared = co_await manager.registry->unregister_tool_source(key);
    if (!cleared) {
        cause = cleared.error();
    } else {
        auto registered = co_await register_snapshot(manager, server_name, fresh);
        if (!registered)
            cause = registered.error();
    }
    if (!cause) {
        auto const count = static_cast<std::uint32_t>(prepared.tools.size());
        co_return McpStagedReplacement{server_name,           prepared.server_info, count, std::move(fresh),
                                       std::move(previous), std::move(prepared.connection)};
    }

    // (3)
    UndoReport report;
    // Registration may have stopped halfway, so whatever stands under the key is cleared before
    // the previous set is put back. If clearing by source fails, each new tool is removed by its
    // alias instead; the report still keeps the first failure.
    auto bulk = co_await manager.registry->unregister_tool_source(key);
    if (!bulk) {
        report.add("partial tool cleanup failed: ", bulk.error());
        for (auto const& tool : prepared.tools) {
            auto alias = mcp_tool_alias(server_name, tool.name);
            auto single = co_await manager.registry->unregister_tool(alias);
            if (!single)
                report.add("partial tool cleanup failed for " + alias + ": ", single.error());
        }
    }
    if (previous) {
        auto restored = co_await register_snapshot(manager, server_name, *previous);
        if (!restored)
            report.add("previous tool restore failed: ", restored.error());
    } else {
        manager.registrations.erase(server_name);
    }
    // Lifts the withholding even when there was no previous set, so the source isn't left hidden
    // by a failed attempt.
    auto published = co_await manager.registry->publish_tool_source(key);
    if (!published)
        report.add("previous tool publication failed: ", published.error());
    auto closed = co_await prepared.connection->close();
    prepared.connection.reset();
    if (!closed)
        report.add("new MCP client disconnect failed: ", closed.error());
    // A complete undo returns the original error unchanged, with its own kind. Otherwise the error
    // becomes an internal one that carries the cause first and then the failed undo steps.
    if (report.empty())
        co_return std::unexpected(*cause);
    co_return std::unexpected(
        AppError::internal(format_app_error(*cause) + "; MCP replacement rollback incomplete: " + report.joined()));
}

asio::awaitable<Result<McpStagedReplacement>> prepare_mcp_replacement(McpConnectionManager& manager,
                                                                      McpServerConfig config)
{
    auto prepared = co_await discover_mcp_tools(manager.registry, manager.factory, config);
    if (!prepared)
        co_return std::unexpected(prepared.error());
    co_return co_await replace_mcp_server(manager, std::move(*prepared), std::move(config));
}

// The order is connection, snapshot, publication: by the time the new tools become visible, a call
// by server name already finds the new connection.
asio::awaitable<Result<void>> activate_mcp_connection(McpConnectionManager& manager, McpStagedReplacement staged)
{
    auto const key = mcp_tool_source_key(staged.server_name);
    std::shared_ptr<McpConnection> old_connection;
    {
        auto guard = co_await manager.connections->lock.lock();
        if (!guard)
            co_return std::unexpected(guard.error());
        // Indexing creates an empty slot for a server seen for the first time, so the exchange
        // then yields a null old connection, which the steps below read as "nothing to close or
        // put back". The staged copy of the pointer is kept until publication has succeeded.
        auto& slot = manager.connections->connections[staged.server_name];
        old_connection = std::exchange(slot, staged.new_connection);
    }
    manager.registrations.insert_or_assign(staged.server_name, staged.new_registration);

    auto published = co_await manager.registry->publish_tool_source(key);
    if (published) {
        staged.new_connection.reset();
        // The exclusive lock above waited for running calls, so none made through
        // call_mcp_server_tool still uses the old connection. The new server is already in
        // service, so a failed close is logged and activation still succeeds.
        if (old_connection) {
            auto closed = co_await old_connection->close();
            old_connection.reset();
            if (!closed)
                log::warn(mcp_log_target, "新 MCP 连接已激活，但旧连接清理失败",
                          {{"server", staged.server_name}, {"error", format_app_error(closed.error())}});
        }
        co_return Result<void>{};
    }

    // (3)
    UndoReport report;
    // Under one hold of the lock the new connection is taken out and the old one put back, so no
    // call sees the gap between them. The new one is closed only after the lock is released.
    std::shared_ptr<McpConnection> taken_out;
    {
        auto guard = co_await manager.connections->lock.lock();
        if (guard) {
            auto found = manager.connections->connections.find(staged.server_name);
            if (found != manager.connections->connections.end()) {
                taken_out = std::move(found->second);
                manager.connections->connections.erase(found);
            }
            if (old_connection)
                manager.connections->connections[staged.server_name] = old_connection;
        }
    }
    staged.new_connection.reset();
    if (taken_out) {
        auto closed = co_await taken_out->close();
        taken_out.reset();
        if (!closed)
            report.add("new MCP client disconnect failed: ", closed.error());
    }
    auto cleared = co_await manager.registry->unregister_tool_source(key);
    if (!cleared)
        report.add("new MCP tool cleanup failed: ", cleared.error());
    // Tools are published again only if they were registered again. The snapshot is put back in
    // either case, to match the old connection returned to the map; replace_mcp_server refuses a
    // server where the two disagree.
    if (staged.previous_registration) {
        auto restored = co_await register_snapshot(manager, staged.server_name, *staged.previous_registration);
        if (!restored) {
            report.add("previous MCP tool restore failed: ", restored.error());
        } else {
            auto republished = co_await manager.registry->publish_tool_source(key);
            if (!republished)
                report.add("previous MCP tool publication failed: ", republished.error());
        }
        manager.registrations.insert_or_assign(staged.server_name, *staged.previous_registration);
    } else {
        manager.registrations.erase(staged.server_name);
    }
    // As in staging, a complete undo returns the publication error itself; an incomplete one is
    // raised to a runtime integrity error that lists what failed.
    if (report.empty())
        co_return std::unexpected(published.error());
    co_return std::unexpected(AppError::runtime_integrity(format_app_error(published.error()) +
                                                          "; MCP activation rollback incomplete: " + report.joined()));
}

// Meant for a staged replacement that hasn't been activated: staging left the connection map and
// the snapshots as they were, so only the registry and the new connection have to be undone.
asio::awaitable<Result<void>> rollback_mcp_replacement(McpConnectionManager& manager, McpStagedReplacement staged)
{
    auto const key = mcp_tool_source_key(staged.server_name);
    UndoReport report;
    auto cleared = co_await manager.registry->unregister_tool_source(key);
    if (!cleared)
        report.add("new tool cleanup failed: ", cleared.error());
    if (staged.previous_registration) {
        auto restored = co_await register_snapshot(manager, staged.server_name, *staged.previous_registration);
        if (!restored)
            report.add("previous tool restore failed: ", restored.error());
    }
    // Runs after the previous tools are back, so they reappear as a whole set, and also when there
    // were none, to end the withholding begun by staging.
    auto published = co_await manager.registry->publish_tool_source(key);
    if (!published)
        report.add("previous tool publication failed: ", published.error());
    if (staged.new_connection) {
        auto closed = co_await staged.new_connection->close();
        staged.new_connection.reset();
        if (!closed)
            report.add("new MCP client disconnect failed: ", closed.error());
    }
    if (report.empty())
        co_return Result<void>{};
    co_return std::unexpected(AppError::internal("MCP replacement rollback incomplete: " + report.joined()));
}

} // namespace tarvex::mcp
