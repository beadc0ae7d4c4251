// The bridge's tables. Each operation runs whole under its table's mutex (bridge_state.hpp (1)).

#include "im_runtime/bridge/bridge_state.hpp"

#include <algorithm>

#include "core/broadcast.hpp"

namespace tarvex::im_runtime {

namespace {

// Keeps the higher of the stored and the new number, so a late, lower mark cannot hide a gap
// already noted: with 7 stored, 5 leaves 7 and 9 makes it 9. A key not yet present starts at the
// given value.
template <class Map, class Key>
void raise(Map& map, Key key, std::uint64_t value)
{
    auto [entry, inserted] = map.try_emplace(std::move(key), value);
    if (!inserted)
        entry->second = std::max(entry->second, value);
}

// The comparison is strict because a reader at `after` already has that number: a mark of 7 is a
// gap for a reader at 6 but not for one at 7. A key without a mark means nothing was lost.
template <class Map, class Key>
bool above(Map const& map, Key const& key, std::uint64_t after)
{
    auto found = map.find(key);
    return found != map.end() && found->second > after;
}

} // namespace

// Takes no lock itself; the caller holds the state's store mutex. With the limit at 2048, the
// 2049th record pushes out the first, whose number becomes the session's eviction mark.
void BridgeEventStore::append(BridgeEvent record)
{
    records_.push_back(std::move(record));
    while (records_.size() > bridge_event_store_limit) {
        // A reference into the deque, valid only until the pop below, so both marks have to be
        // raised first.
        auto const& oldest = records_.front();
        raise(evicted_through_by_session_, oldest.session_id, oldest.sequence);
        if (oldest.execution_id)
            raise(evicted_through_by_execution_, ExecutionKey{oldest.session_id, *oldest.execution_id}, oldest.sequence);
        records_.pop_front();
    }
}

void BridgeEventStore::mark_lag(std::string const& session_id, std::optional<std::string> const& execution_id,
                                std::uint64_t sequence)
{
    raise(lag_mark_by_session_, session_id, sequence);
    if (execution_id)
        raise(lag_mark_by_execution_, ExecutionKey{session_id, *execution_id}, sequence);
}

bool BridgeEventStore::has_gap(std::string const& session_id, std::optional<std::string> const& execution_id,
                               std::uint64_t after) const
{
    if (execution_id) {
        ExecutionKey key{session_id, *execution_id};
        return above(evicted_through_by_execution_, key, after) || above(lag_mark_by_execution_, key, after);
    }
    return above(evicted_through_by_session_, session_id, after) || above(lag_mark_by_session_, session_id, after);
}

std::vector<BridgeEvent> BridgeEventStore::records_after(std::string const& session_id,
                                                         std::optional<std::string> const& execution_id,
                                                         std::uint64_t after) const
{
    std::vector<BridgeEvent> matching;
    for (auto const& record : records_) {
        if (record.sequence <= after || record.session_id != session_id)
            continue;
        // With an execution id given, a record that carries none is skipped too, since an empty
        // optional never equals a filled one.
        if (execution_id && record.execution_id != execution_id)
            continue;
        matching.push_back(record);
    }
    return matching;
}

void SessionModeTable::set(std::string const& session_id, config::ChatPermissionMode mode)
{
    std::lock_guard lock(mutex_);
    modes_[session_id] = mode;
}

void SessionModeTable::insert_default(std::string const& session_id)
{
    std::lock_guard lock(mutex_);
    // Unlike set, this leaves an existing entry alone, so a mode chosen earlier for the session is
    // not reset.
    modes_.try_emplace(session_id, config::ChatPermissionMode::Default);
}

config::ChatPermissionMode SessionModeTable::mode(std::string const& session_id) const
{
    std::lock_guard lock(mutex_);
    auto found = modes_.find(session_id);
    // Looks up without inserting, so asking for an unknown session's mode does not make contains
    // true for it.
    return found == modes_.end() ? config::ChatPermissionMode::Default : found->second;
}

bool SessionModeTable::contains(std::string const& session_id) const
{
    std::lock_guard lock(mutex_);
    return modes_.contains(session_id);
}

bool ActivePromptTable::reserve(std::string const& session_id, std::string const& reservation)
{
    std::lock_guard lock(mutex_);
    // Fails whenever the session has an entry, even one under the same reservation, and leaves
    // that entry as it was.
    return entries_.try_emplace(session_id, Entry{reservation, std::nullopt, {}}).second;
}

bool ActivePromptTable::is_current(std::string const& session_id, std::string const& reservation) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    return found != entries_.end() && found->second.reservation == reservation;
}

std::optional<std::string> ActivePromptTable::current_run(std::string const& session_id) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    // Empty both for an idle session and for one that is reserved but has no run recorded yet.
    return found == entries_.end() ? std::nullopt : found->second.execution_id;
}

RecordRun ActivePromptTable::record_run(std::string const& session_id, std::string const& reservation,
                                        std::string const& execution_id)
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    if (found == entries_.end() || found->second.reservation != reservation)
        return RecordRun::Lost;
    // The run can settle before its id is recorded here. After reserve(s, r) and
    // note_run_finished(s, e), record_run(s, r, e) finds e in the set and frees the session;
    // recording it instead would leave the session busy, as the finish has already been reported.
    if (found->second.early_finished.contains(execution_id)) {
        entries_.erase(found);
        return RecordRun::AlreadyFinished;
    }
    found->second.execution_id = execution_id;
    return RecordRun::Recorded;
}

bool ActivePromptTable::withdraw_unstarted(std::string const& session_id)
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    // Withdraws only before a run is recorded. The prompt that held the reservation then gets Lost
    // from record_run, which is how it learns that its place is gone.
    if (found == entries_.end() || found->second.execution_id)
        return false;
    entries_.erase(found);
    return true;
}

void ActivePromptTable::release_reservation(std::string const& session_id, std::string const& reservation)
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    // Matching the reservation keeps a late release from erasing the entry of a newer prompt. It
    // does not look at the run, so an entry with a recorded run goes as well.
    if (found != entries_.end() && found->second.reservation == reservation)
        entries_.erase(found);
}

void ActivePromptTable::release_run(std::string const& session_id, std::string const& execution_id)
{
    (void)release_stale_run(session_id, execution_id);
}

bool ActivePromptTable::release_stale_run(std::string const& session_id, std::string const& execution_id)
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    // An entry that is only reserved has an empty execution id, which equals no string, so it is
    // not released here.
    if (found == entries_.end() || found->second.execution_id != execution_id)
        return false;
    entries_.erase(found);
    return true;
}

void ActivePromptTable::note_run_finished(std::string const& session_id, std::string const& execution_id)
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    if (found == entries_.end())
        return;
    // Without a recorded run, it cannot be told whether this id belongs to the reserved prompt, so
    // it is kept for record_run to check. Once a run is recorded, the finish of a different one
    // changes nothing.
    if (!found->second.execution_id)
        found->second.early_finished.insert(execution_id);
    else if (*found->second.execution_id == execution_id)
        entries_.erase(found);
}

std::vector<std::pair<std::string, std::optional<std::string>>> ActivePromptTable::active_runs() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::optional<std::string>>> runs;
    // A copy in session id order, with an empty id for a reserved session. An entry may change as
    // soon as the lock is released, so a later release should go through release_stale_run, which
    // checks the run again.
    for (auto const& [session_id, entry] : entries_)
        runs.emplace_back(session_id, entry.execution_id);
    return runs;
}

void BridgePermissionIds::add(std::string const& id)
{
    std::lock_guard lock(mutex_);
    ids_.insert(id);
}

bool BridgePermissionIds::contains(std::string const& id) const
{
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

void BridgePermissionIds::remove(std::string const& id)
{
    std::lock_guard lock(mutex_);
    ids_.erase(id);
}

ImBridgeState::ImBridgeState(Runtime& runtime_ref, ImBridgeParts parts_value)
    : runtime(runtime_ref), parts(std::move(parts_value)),
      waiter(std::make_unique<BroadcastChannel<std::uint64_t>>(runtime_ref, 1))
{
}

// Defined here because the header only forward-declares BroadcastChannel, and destroying the
// waiter needs the complete type.
ImBridgeState::~ImBridgeState() = default;

} // namespace tarvex::im_runtime
