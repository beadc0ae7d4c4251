/*
 * Holds the registered capabilities in memory and passes their snapshots to storage. Registering,
 * removing and marking change the map and its generation, and readers get copies, so no caller
 * holds a reference into the map. Persisting is a separate step that the catalogue methods do not
 * trigger: a caller passes a descriptor and node, which are written at once or kept while writes
 * are held. hold_snapshot_writes and release_snapshot_writes bracket such a period.
 */
#include "tools/capability_catalog.hpp"

#include <mutex>
#include <utility>

#include "tools/capability_projection.hpp"
#include "tools/capability_snapshots.hpp"
#include "storage/storage.hpp"

namespace tarvex::tools {

ExecutableToolNodeV1 CapabilityCatalog::register_tool_capability(ToolCapabilityDescriptorV1 const& descriptor)
{
    auto node = project_capability_node(descriptor); // (1), before the lock: it copies whole schemas
    std::unique_lock lock(catalogue_lock_);
    // The entry is replaced whole, so a reader never sees a new descriptor beside an old node. An
    // id marked unavailable earlier takes the availability of the new descriptor.
    catalogue_.insert_or_assign(descriptor.capability_id, Entry{descriptor, node});
    ++generation_; // (3)
    return node;
}

std::optional<ExecutableToolNodeV1> CapabilityCatalog::get_tool_capability(std::string_view capability_id) const
{
    std::shared_lock lock(catalogue_lock_);
    auto found = catalogue_.find(capability_id);
    if (found == catalogue_.end())
        return std::nullopt;
    return found->second.node;
}

std::vector<ToolCapabilityDescriptorV1> CapabilityCatalog::list_capability_descriptors() const
{
    std::shared_lock lock(catalogue_lock_);
    std::vector<ToolCapabilityDescriptorV1> descriptors;
    descriptors.reserve(catalogue_.size());
    for (auto const& [id, entry] : catalogue_)
        descriptors.push_back(entry.descriptor);
    return descriptors;
}

std::vector<ExecutableToolNodeV1> CapabilityCatalog::list_tool_capabilities() const
{
    std::shared_lock lock(catalogue_lock_);
    std::vector<ExecutableToolNodeV1> nodes;
    nodes.reserve(catalogue_.size());
    for (auto const& [id, entry] : catalogue_)
        nodes.push_back(entry.node);
    return nodes;
}

bool CapabilityCatalog::remove_tool_capability(std::string_view capability_id)
{
    std::unique_lock lock(catalogue_lock_);
    auto found = catalogue_.find(capability_id);
    if (found == catalogue_.end())
        return false;
    // Reached only when the entry exists; a miss returns above and leaves the generation as it
    // was.
    catalogue_.erase(found);
    ++generation_; // (3)
    return true;
}

void CapabilityCatalog::remove_runtime_tool_capabilities(std::string_view runtime_tool_id)
{
    // Loops over a copy whose lock is already released; removing while holding it would deadlock,
    // as the mutex is not recursive. An entry registered after the listing is not seen.
    for (auto const& node : list_tool_capabilities())
        if (node.runtime_tool_id == runtime_tool_id)
            remove_tool_capability(node.capability_id);
}

std::vector<CapabilityCatalog::Entry> CapabilityCatalog::mark_source_unavailable(std::string_view provider_id,
                                                                                std::string_view reason)
{
    std::vector<Entry> changed;
    std::unique_lock lock(catalogue_lock_);
    for (auto& [id, entry] : catalogue_) {
        if (entry.descriptor.source.provider_id != provider_id)
            continue;
        entry.descriptor.availability = CapabilityAvailabilityV1::unavailable(std::string(reason));
        // Projected under the lock, unlike in registration, so that descriptor and node change
        // together for readers.
        entry.node = project_capability_node(entry.descriptor);
        changed.push_back(entry);
    }
    // One step for the whole pass: four marked entries move the generation by 1, no match by 0.
    if (!changed.empty())
        ++generation_; // (3)
    return changed;
}

void CapabilityCatalog::attach_storage(std::shared_ptr<storage::StorageEngine> engine)
{
    std::unique_lock lock(storage_lock_);
    storage_ = std::move(engine);
}

std::shared_ptr<storage::StorageEngine> CapabilityCatalog::storage() const
{
    std::shared_lock lock(storage_lock_);
    return storage_;
}

boost::asio::awaitable<Result<void>>
CapabilityCatalog::persist_tool_capability_snapshot(ToolCapabilityDescriptorV1 descriptor,
                                                    ExecutableToolNodeV1 node) const
{
    auto engine = storage(); // (2): the reference is copied, the lock released before the save
    if (!engine)
        co_return Result<void>{};
    // Checked before the hold is consulted, so an invalid snapshot fails its own save and not a
    // later batch.
    auto checked = checked_snapshot_write(descriptor, node);
    auto write = CO_TRY(checked);
    bool held = false;
    {
        // The block ends the lock before the co_await below: a coroutine may resume on another
        // thread, and a mutex must be unlocked by the thread that locked it.
        std::unique_lock lock(storage_lock_);
        if (holding_writes_) { // (4)
            held_writes_.push_back(std::move(write));
            held = true;
        }
    }
    if (held)
        co_return Result<void>{};
    co_return co_await engine->writer().submit(std::move(write));
}

void CapabilityCatalog::hold_snapshot_writes()
{
    std::unique_lock lock(storage_lock_);
    holding_writes_ = true;
}

boost::asio::awaitable<Result<void>> CapabilityCatalog::release_snapshot_writes()
{
    auto engine = storage();
    for (;;) {
        SaveToolCapabilitySnapshots batch;
        {
            std::unique_lock lock(storage_lock_);
            // Finding the list empty and ending the hold happen under one lock. A save therefore
            // either lands in the list before this test or sees the hold ended; none is left
            // behind.
            if (held_writes_.empty() || !engine) {
                holding_writes_ = false;
                held_writes_.clear();
                co_return Result<void>{};
            }
            // Leaves an empty list for saves that arrive during the write. With three held and one
            // arriving meanwhile, the passes write 3, then 1, then find none and stop.
            batch.snapshots = std::exchange(held_writes_, {});
        }
        auto written = co_await engine->writer().submit(std::move(batch)); // (2), (3)
        if (!written) {
            std::unique_lock lock(storage_lock_);
            // Ending the hold here lets later saves write directly. Saves kept during the failed
            // write are dropped too, though they have already reported success, so this error is
            // the only sign of them.
            holding_writes_ = false;
            held_writes_.clear();
            co_return written;
        }
    }
}

} // namespace tarvex::tools
