#pragma once
// What the bridge's accept loop, its connections and its two event consumers share: the event
// store with its sequence counter and waiter, the session mode table, the active prompt table
// and the permission ids the connector may answer.
//
// Lock rules:
// (1) Each table has a mutex of its own, held for one operation on it and never across a wait.
// (2) No two of them are held at once: the settled hook and the lag marking take the prompt
//     table's lock and release it before the store's.
// (3) A sequence number is drawn under the store's mutex and its record appended under the same
//     hold, so the store's order is the numbers' order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"

namespace tarvex {
template <class T>
class BroadcastChannel;
}

namespace tarvex::im_runtime {

using nlohmann::json;

// ---- the event feed ----

inline constexpr std::size_t bridge_event_store_limit = 2048;

struct BridgeEvent {
    std::string session_id;
    std::optional<std::string> execution_id;
    json payload;
    std::string source; // "agent" or "permission"
    std::uint64_t sequence = 0;
};

// The most recent records of every bridge session, with what was dropped (for the limit or a
// consumer's lag) remembered per session and per session and execution, so a reader learns of
// a gap after its position. Every watermark only rises.
class BridgeEventStore {
public:
    using ExecutionKey = std::pair<std::string, std::string>;

    // Adds the record and drops the oldest ones past the limit.
    void append(BridgeEvent record);
    // A lag that may have swallowed records of the session (and of its run, when it has one).
    void mark_lag(std::string const& session_id, std::optional<std::string> const& execution_id,
                  std::uint64_t sequence);
    // Whether records of the session (of that execution, when given) numbered above `after`
    // were dropped or fall under a lag mark. With an execution id, only its own watermarks count.
    [[nodiscard]] bool has_gap(std::string const& session_id, std::optional<std::string> const& execution_id,
                               std::uint64_t after) const;
    // Copies of the matching records above `after`, oldest first.
    [[nodiscard]] std::vector<BridgeEvent> records_after(std::string const& session_id,
                                                         std::optional<std::string> const& execution_id,
                                                         std::uint64_t after) const;
    [[nodiscard]] std::size_t size() const { return records_.size(); }

private:
    std::deque<BridgeEvent> records_;
    std::map<std::string, std::uint64_t, std::less<>> evicted_through_by_session_;
    std::map<ExecutionKey, std::uint64_t> evicted_through_by_execution_;
    std::map<std::string, std::uint64_t, std::less<>> lag_mark_by_session_;
    std::map<ExecutionKey, std::uint64_t> lag_mark_by_execution_;
};

// ---- the session mode table ----

// The permission mode of each bridge session this process created or loaded. It only grows, and
// its ids are the sessions whose events the feed keeps. A remote sender is not the user at the
// keyboard: a session starts in the default mode, whose prompts the desktop confirms.
class SessionModeTable {
public:
    void set(std::string const& session_id, config::ChatPermissionMode mode);
    void insert_default(std::string const& session_id);
    // The mode; the default mode when the session has no entry.
    [[nodiscard]] config::ChatPermissionMode mode(std::string const& session_id) const;
    [[nodiscard]] bool contains(std::string const& session_id) const;

private:
    mutable std::mutex mutex_; // (1)
    std::map<std::string, config::ChatPermissionMode, std::less<>> modes_;
};

// ---- the active prompt table ----

enum class RecordRun : std::uint8_t { Recorded, AlreadyFinished, Lost };

// One prompt in progress per session, from its reservation until its run settles, is cancelled
// or is withdrawn. idle -> reserved (reserve) -> running (record run); reserved -> idle
// (withdraw, release reservation, record run of a run that already settled); running -> idle
// (settled, release run).
class ActivePromptTable {
public:
    struct Entry {
        std::string reservation;
        std::optional<std::string> execution_id;
        std::set<std::string, std::less<>> early_finished;
    };

    [[nodiscard]] bool reserve(std::string const& session_id, std::string const& reservation);
    [[nodiscard]] bool is_current(std::string const& session_id, std::string const& reservation) const;
    [[nodiscard]] std::optional<std::string> current_run(std::string const& session_id) const;
    [[nodiscard]] RecordRun record_run(std::string const& session_id, std::string const& reservation,
                                       std::string const& execution_id);
    [[nodiscard]] bool withdraw_unstarted(std::string const& session_id);
    void release_reservation(std::string const& session_id, std::string const& reservation);
    void release_run(std::string const& session_id, std::string const& execution_id);
    // A release of an entry whose run is no longer active: only while the entry still holds that
    // run. True when it was released.
    [[nodiscard]] bool release_stale_run(std::string const& session_id, std::string const& execution_id);
    void note_run_finished(std::string const& session_id, std::string const& execution_id);
    [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> active_runs() const;

private:
    mutable std::mutex mutex_; // (1)
    std::map<std::string, Entry, std::less<>> entries_;
};

// ---- permission requests the connector may answer ----

// The ids of the permission requests the permission consumer saw for a bridge session: the
// connector may answer those, never a prompt of a desktop session.
class BridgePermissionIds {
public:
    void add(std::string const& id);
    [[nodiscard]] bool contains(std::string const& id) const;
    void remove(std::string const& id);

private:
    mutable std::mutex mutex_; // (1)
    std::set<std::string, std::less<>> ids_;
};

// ---- the state ----

// Where a prompt stands, for tests that force the interleavings with a cancel or an abort-start.
enum class PromptStage : std::uint8_t { Bound, Started };

inline constexpr std::chrono::seconds bridge_events_wait{25};
// How long the stop lets the requests in their routes end on their own (a woken poll leaves at
// once), and then how long it waits for the ones it cut to leave.
inline constexpr std::chrono::seconds bridge_stop_grace{2};
inline constexpr std::chrono::seconds bridge_stop_bound{10};

struct ImBridgeState {
    ImBridgeState(Runtime& runtime, ImBridgeParts parts);
    ~ImBridgeState();
    ImBridgeState(ImBridgeState const&) = delete;
    ImBridgeState& operator=(ImBridgeState const&) = delete;

    Runtime& runtime;
    ImBridgeParts parts; // emptied by the stop once no request is left in its route

    mutable std::mutex store_mutex; // (1) (3)
    BridgeEventStore store;
    std::atomic<std::uint64_t> sequence{0}; // the last number drawn; the cursor
    // Raised after every append and lag mark; a poll subscribes before it first looks, so a
    // record stored between its look and its wait still wakes it.
    std::unique_ptr<BroadcastChannel<std::uint64_t>> waiter;

    SessionModeTable modes;
    ActivePromptTable prompts;
    BridgePermissionIds permission_ids;
    std::atomic<bool> authorization_window_open{false};

    std::chrono::milliseconds events_wait = bridge_events_wait;
    std::chrono::milliseconds stop_grace = bridge_stop_grace;
    std::chrono::milliseconds stop_bound = bridge_stop_bound;
    std::function<boost::asio::awaitable<void>(PromptStage)> prompt_stage_hook;
};

} // namespace tarvex::im_runtime
