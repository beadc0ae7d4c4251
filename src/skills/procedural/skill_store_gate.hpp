#pragma once
// One lock per skill store inside the program. The store's leases only keep two tasks off one
// candidate or one idempotency key; the gate keeps every writer of a store apart, so two
// approvals of one folder, recovery under a running approval or a double takeover of an
// abandoned lease cannot happen here. Across processes the lease files stay the guard (one
// program instance runs per data directory).
//
// Held around the blocking work of approve, reject, revert, recovery with the proposal, the
// Hermes import and the backup restore. Include in .cpp files only: it brings in Asio.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::skills {

// The store's lock while held; the gate lives as long as someone holds or awaits it.
struct SkillStoreGateHold {
    std::shared_ptr<AsyncMutex> gate;
    AsyncMutex::Guard guard;
};

// Waits for the gate of the store whose review folder is given; one gate per canonical folder.
[[nodiscard]] boost::asio::awaitable<Result<SkillStoreGateHold>>
enter_skill_store_gate(Runtime& runtime, std::filesystem::path const& review_dir);

} // namespace tarvex::skills
