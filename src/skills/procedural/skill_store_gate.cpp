#include "skills/procedural/skill_store_gate.hpp"

#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "core/async.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

// Gates by canonical review folder. The map holds weak references: a gate nobody holds or awaits
// is gone, and the next caller makes a fresh one on its own runtime.
std::mutex gates_lock;
std::map<std::string, std::weak_ptr<AsyncMutex>> gates;

std::shared_ptr<AsyncMutex> gate_of(Runtime& runtime, fs::path const& review_dir)
{
    std::error_code error;
    auto canonical = fs::weakly_canonical(fs::absolute(review_dir, error), error);
    auto const key = (error ? review_dir.lexically_normal() : canonical).string();
    std::scoped_lock held(gates_lock);
    for (auto it = gates.begin(); it != gates.end();)
        it = it->second.expired() ? gates.erase(it) : std::next(it);
    if (auto found = gates.find(key); found != gates.end())
        if (auto gate = found->second.lock())
            return gate;
    auto gate = std::make_shared<AsyncMutex>(runtime);
    gates[key] = gate;
    return gate;
}

} // namespace

asio::awaitable<Result<SkillStoreGateHold>> enter_skill_store_gate(Runtime& runtime, fs::path const& review_dir)
{
    auto gate = gate_of(runtime, review_dir);
    auto locked = co_await gate->lock();
    auto guard = CO_TRY(std::move(locked));
    co_return SkillStoreGateHold{std::move(gate), std::move(guard)};
}

} // namespace tarvex::skills
