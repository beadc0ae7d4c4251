/*
 * Keeps the run records and the waiting UI requests in hash maps, each map behind its own
 * reader-writer lock, which the coroutines here hold until they return. A guard that tests false
 * means the lock was not obtained: lookups then answer none or an empty list, and changes leave
 * the map as it was. Lookups hand out copies, so editing a stored run in place takes the table's
 * lock and map. The settlement locks sit apart under a plain mutex, as fetching one never
 * suspends.
 */
#include "agent_runtime/run_state.hpp"

#include <utility>

#include "core/async.hpp"
#include "core/async_mutex.hpp"

namespace tarvex::agent_runtime {

bool is_unsettled_run_status(std::string_view status)
{
    return status == "queued" || status == "running" || status == "cancelling";
}

bool is_active_run_status(std::string_view status)
{
    return status == "queued" || status == "running";
}

std::optional<ActiveRun> clone_active_run(ActiveRun const* run)
{
    if (!run)
        return std::nullopt;
    return *run;
}

RunTable::RunTable(Runtime& runtime) : runtime_(runtime), lock_(runtime) {}

RunTable::~RunTable() = default;

std::shared_ptr<AsyncMutex> RunTable::settlement_lock(std::string const& execution_id)
{
    std::lock_guard guard(settlement_locks_mutex_);
    auto& slot = settlement_locks_[execution_id];
    // Filled under the guard, so two settlements of one run that ask at once share a mutex; with
    // one each they would not exclude each other.
    if (!slot)
        slot = std::make_shared<AsyncMutex>(runtime_);
    return slot;
}

// The pointer leads into the map, so it must not outlive the caller's hold on the lock: a later
// put under the same id overwrites that record.
ActiveRun* RunTable::find_unsettled_locked(std::string const& execution_id)
{
    auto found = runs_.find(execution_id);
    if (found == runs_.end() || !is_unsettled_run_status(found->second.summary.status) || found->second.settling)
        return nullptr;
    return &found->second;
}

asio::awaitable<std::optional<ActiveRun>> RunTable::find(std::string execution_id)
{
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return std::nullopt;
    auto found = runs_.find(execution_id);
    if (found == runs_.end())
        co_return std::nullopt;
    auto& record = found->second;
    // The copy is made while the record's text is empty, so its assistant_text says nothing about
    // the reply. Nothing suspends before the text is moved back.
    auto text = std::exchange(record.assistant_text, std::string());
    auto copy = clone_active_run(&record);
    record.assistant_text = std::move(text);
    co_return copy;
}

asio::awaitable<std::optional<ActiveRun>> RunTable::find_with_text(std::string execution_id)
{
    auto guard = co_await lock_.lock_shared();
    if (!guard)
        co_return std::nullopt;
    auto found = runs_.find(execution_id);
    co_return clone_active_run(found == runs_.end() ? nullptr : &found->second);
}

asio::awaitable<void> RunTable::put(ActiveRun run)
{
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return;
    // Copied out first, as the key must not refer into the record that the same call moves away.
    auto id = run.summary.execution_id;
    runs_.insert_or_assign(std::move(id), std::move(run));
}

// Scans the whole map and returns the first match in its unspecified order. A session whose only
// run is "cancelling" gives none.
std::optional<AgentRunSummary> find_active_run_locked(RunMap const& runs, std::string_view chat_session_id)
{
    for (auto const& [id, run] : runs) {
        if (run.summary.session_id == chat_session_id && is_active_run_status(run.summary.status))
            return run.summary;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<AgentRunSummary>> find_active_run(RunTable& table, std::string chat_session_id)
{
    auto guard = co_await table.lock().lock_shared();
    if (!guard)
        co_return std::nullopt;
    co_return find_active_run_locked(table.map(), chat_session_id);
}

std::vector<std::string> collect_process_exit_run_ids(RunMap const& runs, RuntimeProcessKey const& key,
                                                      std::uint64_t launch)
{
    std::vector<std::string> ids;
    for (auto const& [id, run] : runs) {
        // When launch 3 ends, open runs of launches 2 and 3 are collected, while those at 4 or
        // still at 0 stay.
        if (run.process_key == key && run.process_launch != 0 && run.process_launch <= launch &&
            is_unsettled_run_status(run.summary.status))
            ids.push_back(id);
    }
    return ids;
}

PendingUiRequests::PendingUiRequests(Runtime& runtime) : lock_(runtime) {}

asio::awaitable<void> PendingUiRequests::put(std::string request_id, PendingUiRequest request)
{
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return;
    requests_.insert_or_assign(std::move(request_id), std::move(request));
}

// Lookup and removal share one exclusive lock, so of two answers to the same request only one gets
// it.
asio::awaitable<std::optional<PendingUiRequest>> PendingUiRequests::take(std::string request_id)
{
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return std::nullopt;
    auto found = requests_.find(request_id);
    if (found == requests_.end())
        co_return std::nullopt;
    auto request = std::move(found->second);
    requests_.erase(found);
    co_return request;
}

asio::awaitable<std::vector<std::pair<std::string, PendingUiRequest>>>
PendingUiRequests::take_session(std::string chat_session_id)
{
    std::vector<std::pair<std::string, PendingUiRequest>> taken;
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return taken;
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second.process_key.chat_session_id != chat_session_id) {
            ++it;
            continue;
        }
        // The key is const inside the map and is copied; the request is moved, then its entry
        // erased.
        taken.emplace_back(it->first, std::move(it->second));
        it = requests_.erase(it);
    }
    co_return taken;
}

asio::awaitable<void> PendingUiRequests::drop_process(std::uint64_t process_instance)
{
    auto guard = co_await lock_.lock();
    if (!guard)
        co_return;
    std::erase_if(requests_, [&](auto const& entry) { return entry.second.process_instance == process_instance; });
}

// Leaves the request pending, so another caller may have taken it by the time the copy is used.
asio::awaitable<std::optional<PendingUiRequest>> PendingUiRequests::find(std::string request_id)
{
    auto guard = co_await lock_.lock_shared();
    if (!guard)
        co_return std::nullopt;
    auto found = requests_.find(request_id);
    if (found == requests_.end())
        co_return std::nullopt;
    co_return found->second;
}

} // namespace tarvex::agent_runtime
