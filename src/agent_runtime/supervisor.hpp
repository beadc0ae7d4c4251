#pragma once
// The agent runtime supervisor: one runtime child per RuntimeProcessKey, started from a decided
// command line and environment, proven ready with get_state, kept in the process table, and
// driven over its JSON-line channel until it is stopped. Included by the agent runtime's own
// sources only: it brings in Asio through its channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/diagnostics.hpp"
#include "agent_runtime/launch_config.hpp"
#include "agent_runtime/process_key.hpp"
#include "agent_runtime/rpc.hpp"
#include "core/async_mutex.hpp"
#include "core/broadcast.hpp"
#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

inline constexpr std::size_t reply_channel_capacity = 64;
inline constexpr std::size_t frame_channel_capacity = 512;
inline constexpr std::size_t event_channel_capacity = 512;
// After SIGKILL a tree that has not ended within this bound is reported, not waited for.
inline constexpr std::chrono::milliseconds tree_kill_bound{5000};
inline constexpr std::chrono::seconds official_command_timeout{20};
inline constexpr std::chrono::seconds abort_reply_cap{2};
inline constexpr std::chrono::milliseconds abort_idle_poll{20};
inline constexpr std::string_view bootstrap_run_id = "bootstrap";

using RuntimeEventReceiver = ChannelReceiver<RuntimeEventEnvelope>;

// A runtime process's events, each to every subscriber, whole and in order: they carry a run's
// reply text and what the run stores, so none may be lost. Sending waits while a subscriber is
// `event_channel_capacity` events behind; the output reader then reads nothing more, and the
// child's pipe holds the rest. A subscriber that lets its receiver go holds nobody back.
class RuntimeEventChannel {
public:
    RuntimeEventChannel(Runtime& runtime, std::size_t capacity) : runtime_(runtime), capacity_(capacity) {}
    RuntimeEventChannel(RuntimeEventChannel const&) = delete;
    RuntimeEventChannel& operator=(RuntimeEventChannel const&) = delete;
    // Dropping the channel closes it.
    ~RuntimeEventChannel() { close(); }

    // A receiver of the events sent from now on; after the close, one that reads none.
    [[nodiscard]] RuntimeEventReceiver subscribe();
    // Hands the event to every subscriber, waiting while one of them is full; discarded when
    // nobody is subscribed. One sender at a time.
    [[nodiscard]] boost::asio::awaitable<void> send(RuntimeEventEnvelope envelope);
    // Every subscriber still reads what it was sent, then learns that the events ended.
    void close();

private:
    using Subscriber = std::shared_ptr<ChannelSender<RuntimeEventEnvelope>>;

    Runtime& runtime_;
    std::size_t const capacity_;
    std::mutex mutex_; // closed_ and subscribers_
    bool closed_ = false;
    std::vector<Subscriber> subscribers_;
};

// One runtime child and what the supervisor keeps about it. Shared by the table, the two reader
// tasks and whichever operation uses it; the child's group is killed when the last holder lets
// go. Which lock guards which member is said at the top of supervisor.cpp.
class RuntimeProcess {
public:
    // `child` may be absent (no transport): such an entry is never running.
    RuntimeProcess(Runtime& runtime, RuntimeProcessKey const& key, std::unique_ptr<child::Child> child);
    RuntimeProcess(RuntimeProcess const&) = delete;
    RuntimeProcess& operator=(RuntimeProcess const&) = delete;

    BroadcastChannel<json> replies;
    BroadcastChannel<json> frames;
    RuntimeEventChannel events;

    [[nodiscard]] RuntimeSessionBinding binding() const;
    // Fixed for the entry's life (the key's): read without a lock.
    [[nodiscard]] std::string const& chat_session_id() const { return chat_session_id_; }
    [[nodiscard]] RuntimeSessionState state() const;
    // A stopped entry is never left again (nor by set_identity): a reply read before the end may
    // be acted on after it.
    void set_state(RuntimeSessionState state);
    void set_identity(std::string runtime_session_id, std::string session_file, std::optional<RuntimeSessionState> state);
    // The runtime refused a prompt, so no turn began for it: a session that streamed (or was
    // being aborted) only for that prompt is idle again; one whose turn is open goes on.
    void end_refused_prompt();

    // Tells this launch from every other, a later one under the same key included; later
    // launches have greater numbers.
    [[nodiscard]] std::uint64_t launch() const { return launch_; }

    // The run whose frames are being read: the run of the turn that wrote them.
    [[nodiscard]] std::string current_run_id() const;
    // The run a written command names. Its frames are the ones the runtime writes from now on,
    // or, while a turn is open, from that turn's end: the rest of the open turn is its own run's.
    void take_run_id(std::string run_id);
    // The run the frame of this type belongs to, read in stream order: a turn opens at
    // "agent_start" and ends with its "agent_settled", and a run taken meanwhile becomes current
    // at that end (or at the next turn's start, for a turn whose end never came).
    [[nodiscard]] std::string run_of_frame(std::string_view type);

    [[nodiscard]] std::uint64_t next_event_sequence() { return event_sequence_.fetch_add(1) + 1; }
    // The turns the runtime began (its "agent_start" frames): an abort learns of a turn begun
    // after it was sent.
    [[nodiscard]] std::uint64_t turns_begun() const { return turns_begun_.load(); }
    void note_turn_begun() { turns_begun_.fetch_add(1); }
    // The child's pipes are the entry's transport: no child, no transport.
    [[nodiscard]] bool has_child() const { return child_ != nullptr; }
    [[nodiscard]] child::Child* child() const { return child_.get(); }

    // The child has ended: its output reached its end, or its tree was ended. From then on
    // nothing is written to it and no reply is waited for.
    [[nodiscard]] bool ended() const { return ended_.load(); }
    void note_ended() { ended_.store(true); }
    // The tree was ended by an abort that the runtime did not honour (a forced stop), not by the
    // runtime itself or a stop of the session.
    [[nodiscard]] bool ended_by_forced_abort() const { return forced_abort_.load(); }
    void note_forced_abort() { forced_abort_.store(true); }

    // What the event consumer has taken of the events (await_events_projected): the sequence of
    // the last event handed to the subscribers, counted before the state its frame implies is
    // set; the consumer's progress; and whether it started and finished (its exit projection
    // done).
    [[nodiscard]] std::uint64_t routed_sequence() const { return routed_sequence_.load(); }
    void note_routed(std::uint64_t sequence) { routed_sequence_.store(sequence); }
    void note_projection_started() { projection_.store(ProjectionStarted); }
    void note_projected(std::uint64_t sequence) { projected_sequence_.store(sequence); }
    void note_projection_finished() { projection_.store(ProjectionFinished); }
    [[nodiscard]] bool projection_started() const { return projection_.load() != ProjectionNone; }
    [[nodiscard]] bool projection_finished() const { return projection_.load() == ProjectionFinished; }
    [[nodiscard]] std::uint64_t projected_sequence() const { return projected_sequence_.load(); }

    AsyncMutex child_lock;
    AsyncMutex stdin_lock;
    DiagnosticsBuffer diagnostics;

private:
    static constexpr int ProjectionNone = 0;
    static constexpr int ProjectionStarted = 1;
    static constexpr int ProjectionFinished = 2;

    std::string const chat_session_id_;
    std::uint64_t const launch_;
    mutable std::mutex state_mutex_;
    RuntimeSessionBinding binding_;
    std::string current_run_id_{bootstrap_run_id};
    std::optional<std::string> next_run_id_; // taken while a turn was open
    bool turn_open_ = false;
    std::atomic<std::uint64_t> event_sequence_{0};
    std::atomic<std::uint64_t> turns_begun_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> forced_abort_{false};
    std::atomic<std::uint64_t> routed_sequence_{0};
    std::atomic<std::uint64_t> projected_sequence_{0};
    std::atomic<int> projection_{ProjectionNone};
    std::unique_ptr<child::Child> child_;
};

using RuntimeProcessHandle = std::shared_ptr<RuntimeProcess>;

// The process table and the per-chat-session launch locks. Created once by the agent runtime
// service and shared; the lock order is said at the top of supervisor.cpp.
class RuntimeSupervisor {
public:
    explicit RuntimeSupervisor(Runtime& runtime) : runtime_(runtime) {}
    RuntimeSupervisor(RuntimeSupervisor const&) = delete;
    RuntimeSupervisor& operator=(RuntimeSupervisor const&) = delete;

    [[nodiscard]] Runtime& runtime() const { return runtime_; }

    // The entry registered under the key; runtimeUnavailable (no_reusable_runtime_text) when none.
    [[nodiscard]] Result<RuntimeProcessHandle> find(RuntimeProcessKey const& key) const;
    void insert(RuntimeProcessKey const& key, RuntimeProcessHandle process);
    void remove(RuntimeProcessKey const& key);
    [[nodiscard]] std::vector<RuntimeProcessKey> keys() const;
    // The keys of the same chat session but the given one.
    [[nodiscard]] std::vector<RuntimeProcessKey> siblings(RuntimeProcessKey const& key) const;

    [[nodiscard]] std::shared_ptr<AsyncMutex> launch_lock(std::string const& chat_session_id);
    void clear_launch_locks();
    [[nodiscard]] std::size_t launch_lock_count() const;

    // The one spare host (SpareHostLaunch): kept until a launch takes it or the program ends. A
    // new one replaces the old, whose handle then ends it; after close_spares none is kept.
    void keep_spare(child::ChildSpec started_as, std::unique_ptr<child::Child> spare);
    // The spare when it was started as `wanted` would be; none otherwise, and a spare started
    // otherwise (another runtime or data folder) is let go.
    [[nodiscard]] std::unique_ptr<child::Child> take_spare(child::ChildSpec const& wanted);
    // The waiting spare, for the program's end: a spare that a launch or start-up is still
    // starting is not kept after it.
    [[nodiscard]] std::unique_ptr<child::Child> close_spares();
    [[nodiscard]] std::optional<int> spare_pid() const;

private:
    Runtime& runtime_;
    mutable std::mutex table_mutex_;
    std::unordered_map<RuntimeProcessKey, RuntimeProcessHandle, RuntimeProcessKeyHash> processes_;
    mutable std::mutex launch_locks_mutex_;
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> launch_locks_;
    mutable std::mutex spare_mutex_;
    child::ChildSpec spare_started_as_;
    std::unique_ptr<child::Child> spare_;
    bool spares_closed_ = false;
};

using SupervisorHandle = std::shared_ptr<RuntimeSupervisor>;

// --- the process table ---
inline constexpr std::string_view no_reusable_runtime_text = "no reusable runtime process matches the requested route";
// An entry counts as running while it has its child and transport, whatever its state.
[[nodiscard]] bool is_runtime_process_running(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key);
[[nodiscard]] bool is_runtime_process_ready(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key);
// A receiver of the events routed from now on; it reads "closed" once the child's output ended
// and every buffered event was read.
[[nodiscard]] Result<RuntimeEventReceiver> subscribe_runtime_events(RuntimeSupervisor const& supervisor,
                                                                   RuntimeProcessKey const& key);
[[nodiscard]] Result<RuntimeSessionBinding> update_runtime_session_identity(RuntimeSupervisor const& supervisor,
                                                                           RuntimeProcessKey const& key,
                                                                           std::string runtime_session_id,
                                                                           std::string session_file);

// --- launch ---
// The process registered under the key when it is neither stopped nor failed; otherwise the
// chat session's other processes are stopped and removed, and a new child is started,
// registered, given its readers and proven ready within `config.timeout_ms`.
[[nodiscard]] boost::asio::awaitable<Result<RuntimeSessionBinding>>
launch_agent_runtime(SupervisorHandle supervisor, RuntimeProcessKey key, SidecarLaunchConfig config);

// A spare host (SpareHostLaunch) for the launches that share `config`'s program, options, keeper
// and data folder, unless one waits already; only the shared part of `config` is read. A spare
// that does not start is logged, as after a launch; fails only when its command cannot be
// written.
[[nodiscard]] Result<void> keep_spare_runtime_host(RuntimeSupervisor& supervisor, SidecarLaunchConfig const& config);

// --- requests ---
// Writes one typed command; a prompt marks the session streaming, a run id is taken for the
// frames that follow (RuntimeProcess::take_run_id). The write fails with an `io` error when the
// child has not taken the frame within `write_bound`; to a child that has ended nothing is
// written (runtime_process_ended_text), and a child that no longer reads its input is ended.
inline constexpr std::string_view runtime_process_ended_text = "agent runtime process has ended";
[[nodiscard]] boost::asio::awaitable<Result<void>> write_rpc_command(RuntimeSupervisor const& supervisor,
                                                                    RuntimeProcessKey const& key,
                                                                    RuntimeRpcCommand const& command,
                                                                    std::optional<std::string> const& run_id,
                                                                    std::chrono::nanoseconds write_bound);
// Writes the command and waits for the reply with its id, at most `timeout` after the write
// (which is itself bounded by `timeout`). The reply comes back whole, whatever it says. The
// child's end answers the wait at once, as a failure.
[[nodiscard]] boost::asio::awaitable<Result<json>> send_runtime_rpc(RuntimeSupervisor const& supervisor,
                                                                   RuntimeProcessKey const& key,
                                                                   RuntimeRpcCommand command,
                                                                   std::chrono::nanoseconds timeout,
                                                                   std::optional<std::string> run_id);

// --- official commands ---
[[nodiscard]] boost::asio::awaitable<Result<void>> write_official_rpc_command(RuntimeSupervisor const& supervisor,
                                                                             RuntimeProcessKey const& key,
                                                                             std::optional<std::string> run_id,
                                                                             json command,
                                                                             std::chrono::nanoseconds write_bound);
[[nodiscard]] boost::asio::awaitable<Result<json>> send_official_rpc_command(RuntimeSupervisor const& supervisor,
                                                                            RuntimeProcessKey const& key,
                                                                            std::optional<std::string> run_id,
                                                                            json command,
                                                                            std::chrono::nanoseconds timeout);
// The command {parameters' members..., "type": command_type, "id": command_type-UUID}, sent
// with a 20-second time-out.
[[nodiscard]] boost::asio::awaitable<Result<json>> call_official_command(RuntimeSupervisor const& supervisor,
                                                                        RuntimeProcessKey const& key,
                                                                        std::optional<std::string> run_id,
                                                                        std::string command_type,
                                                                        json parameters);
// The object call_official_command sends (its id fresh on every call).
[[nodiscard]] json build_official_command(std::string const& command_type, json parameters);
// Success exactly when the reply's "success" is the JSON value true.
[[nodiscard]] Result<void> check_official_rpc_response(json const& reply);

// --- termination ---
// Ends the whole tree of the key's child (state stopping, then stopped); the entry stays
// registered.
[[nodiscard]] boost::asio::awaitable<Result<void>> kill_runtime_process_tree(RuntimeSupervisor const& supervisor,
                                                                            RuntimeProcessKey const& key);
// The same on an entry already held.
[[nodiscard]] boost::asio::awaitable<Result<void>> kill_process_entry(RuntimeProcessHandle process);
// Ends the key's process if it runs, then removes its entry; no entry is success.
[[nodiscard]] boost::asio::awaitable<Result<void>> stop_runtime_process(RuntimeSupervisor& supervisor,
                                                                       RuntimeProcessKey const& key);

// --- the event consumer ---
// How long the event consumer may take no step while it is behind before a caller stops waiting
// for it: a net far above one event's projection (a write of the store at most). The catch-up as
// a whole has no bound: it takes what the machine needs.
inline constexpr std::chrono::seconds projection_stall_net{30};
// Waits until the event consumer has taken every event routed before the call; once the child's
// output has ended, until the consumer has taken the last one and projected the end (what the
// end leaves is settled then). It waits as long as the consumer moves on: false only when the
// consumer took no event for `stall_net`; true when it got there, and at once when no consumer
// takes the process's events.
[[nodiscard]] boost::asio::awaitable<bool> await_events_projected(RuntimeProcessHandle process,
                                                                  std::chrono::nanoseconds stall_net);

// --- abort and shutdown ---
// Asks the runtime to stop its turn; true when it did on request, false when the tree had to be
// ended. The key is taken by value: callers hand over the awaitable from a function whose own
// key ends before it is awaited.
[[nodiscard]] boost::asio::awaitable<Result<bool>> request_runtime_abort(RuntimeSupervisor const& supervisor,
                                                                        RuntimeProcessKey key,
                                                                        std::string request_id,
                                                                        std::chrono::nanoseconds abort_timeout);
// Aborts busy turns, ends every tree, empties the table and the launch locks, then waits for each
// process's event consumer to project its end (await_events_projected), so that what the runs
// leave is stored, as the page showed it, before the program goes on to end; the first error met
// is returned after all of it.
[[nodiscard]] boost::asio::awaitable<Result<void>> shutdown_runtime_processes(RuntimeSupervisor& supervisor,
                                                                             std::chrono::nanoseconds abort_timeout);

} // namespace tarvex::agent_runtime
