#pragma once
// The shared state of one running control server and the process-wide registry; internal to
// the area (the dispatcher, the connection task and the accept loop use it).
//
// Lock rules:
// (1) leases_mutex is held only for one lookup, insertion or removal; never across an await.
// (2) active_calls_mutex, approvals_mutex and tool_list_mutex likewise.
// (3) The browser tool lock's permit is held across one browser tool execution; a credential
//     lock's permit for the life of one lease or one delete. Neither is awaited while (1) or (2)
//     is held.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "agent_control/handlers.hpp"
#include "core/async_mutex.hpp"

namespace tarvex::agent_control {

struct ControlServerRegistry {
    explicit ControlServerRegistry(Runtime& runtime) : runtime(runtime), browser_tool_lock(runtime), locks_mutex(runtime) {}
    Runtime& runtime;
    AsyncMutex browser_tool_lock;
    // Route -> its one-permit lock; entries are never removed.
    AsyncMutex locks_mutex;
    std::map<CredentialRoute, std::shared_ptr<AsyncMutex>> credential_locks;
};

struct CredentialLease {
    std::string provider_id;
    std::string account_id;
    std::string owner; // connection id
    AsyncMutex::Guard permit;
};

using ApprovalKey = std::tuple<std::string, std::string, std::string>; // call id, capability id, schema hash

struct ControlServerState {
    std::string capability_token;
    std::uint64_t frame_limit = 0;
    ControlHandlers handlers;
    std::shared_ptr<ControlServerRegistry> registry;

    std::mutex leases_mutex; // (1)
    std::map<std::string, CredentialLease> leases;

    std::mutex active_calls_mutex; // (2)
    std::set<std::string> active_calls;

    // Approved decisions this server recorded, each good for one call.
    std::mutex approvals_mutex; // (2)
    std::multiset<ApprovalKey> approvals;

    // tool.list's result as written, and the adapter's catalogue generation it was written from.
    std::mutex tool_list_mutex; // (2)
    std::optional<std::uint64_t> tool_list_generation;
    std::shared_ptr<std::string const> tool_list_text;

    // The launched child's pid; 0 until the launcher hands it over.
    std::atomic<pid_t> client_pid{0};

    // Drops every lease (returning its permit) at once.
    void clear_leases();
    // Drops the leases opened on one connection.
    void release_connection_leases(std::string const& connection_id);
};

} // namespace tarvex::agent_control
