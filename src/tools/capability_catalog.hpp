#pragma once
// The part of the tool registry that capability snapshots work on: the capability catalogue
// (capability id -> descriptor and its projected node) and the storage slot through which the
// registry persists snapshots once start-up has attached the storage engine.
//
// (1) Every node held is project_capability_node of the descriptor held with it.
// (2) Each lock is held only while a reference or an entry is copied, entered or replaced, never
//     across a database call, and the two locks never nest; plain thread locks serve for that.
// (3) generation() moves after every change of the catalogue, inside the change's lock, so that
//     whoever reads it before listing lists at least that change.
// (4) While writes are held, each saved snapshot is checked at once and kept; the release writes
//     the kept ones in one job, in the order they were saved, and keeps holding (taking any that
//     arrive meanwhile into another job) until none is left, so no later save overtakes them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "tools/capability_records.hpp"
#include "tools/capability_snapshots.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::tools {

class CapabilityCatalog {
public:
    // Projects the node (outside the lock), enters (descriptor, node) under the capability id,
    // replacing any entry there, and gives a copy of the node.
    ExecutableToolNodeV1 register_tool_capability(ToolCapabilityDescriptorV1 const& descriptor);
    [[nodiscard]] std::optional<ExecutableToolNodeV1> get_tool_capability(std::string_view capability_id) const;
    // Copies of every descriptor held.
    [[nodiscard]] std::vector<ToolCapabilityDescriptorV1> list_capability_descriptors() const;
    // Copies of every node held, in ascending capability id.
    [[nodiscard]] std::vector<ExecutableToolNodeV1> list_tool_capabilities() const;
    // Removes the entry of the id; false when there was none.
    bool remove_tool_capability(std::string_view capability_id);
    // Removes every entry whose node runs the tool of that name: the ids are listed under one
    // read, then each removed under its own write.
    void remove_runtime_tool_capabilities(std::string_view runtime_tool_id);

    struct Entry {
        ToolCapabilityDescriptorV1 descriptor;
        ExecutableToolNodeV1 node;
    };
    // Marks every capability whose source provider id is the key unavailable for the reason
    // (whatever it was before), re-projects its node and gives copies of the changed entries in
    // ascending capability id. The entries stay in the catalogue.
    std::vector<Entry> mark_source_unavailable(std::string_view provider_id, std::string_view reason);

    // Moves whenever an entry is entered, replaced, removed or marked (3).
    [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }

    // Puts the storage engine into the slot, dropping any engine held before.
    void attach_storage(std::shared_ptr<storage::StorageEngine> engine);
    [[nodiscard]] std::shared_ptr<storage::StorageEngine> storage() const;

    // Saves the snapshot when the slot holds an engine (or keeps it, checked, while writes are
    // held); succeeds without writing otherwise.
    [[nodiscard]] boost::asio::awaitable<Result<void>>
    persist_tool_capability_snapshot(ToolCapabilityDescriptorV1 descriptor, ExecutableToolNodeV1 node) const;

    // Start-up registers its tools one after another; written one by one, each snapshot would be
    // a commit of its own. From hold_snapshot_writes on, saves are kept; release_snapshot_writes
    // writes them all in one job (3), after which saves write at once again. A failed release
    // drops what it held and gives the error.
    void hold_snapshot_writes();
    [[nodiscard]] boost::asio::awaitable<Result<void>> release_snapshot_writes();

private:
    mutable std::shared_mutex catalogue_lock_;
    std::map<std::string, Entry, std::less<>> catalogue_;
    std::atomic<std::uint64_t> generation_{0};
    mutable std::shared_mutex storage_lock_;
    std::shared_ptr<storage::StorageEngine> storage_;
    // Guarded by storage_lock_.
    bool holding_writes_ = false;
    mutable std::vector<SaveToolCapabilitySnapshot> held_writes_;
};

} // namespace tarvex::tools
