#pragma once
// Managed state: shared objects registered once by type and handed to command handlers.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tarvex::shell {

class StateRegistry {
public:
    // Registers the object for its type. Registering a type twice is a programming error of
    // start-up; it is refused (false) so the caller can fail loudly.
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> object)
    {
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
    }

    // The object registered for the type, or null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(std::type_index(typeid(T)));
        if (found == objects_.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // Moves every object into `target`, for objects that start-up builds early and hands to the
    // shell at its end. A type `target` already holds keeps its first object; the answer is how
    // many were refused that way.
    [[nodiscard]] std::size_t hand_over_to(StateRegistry& target)
    {
        std::unordered_map<std::type_index, std::shared_ptr<void>> objects;
        {
            std::lock_guard lock(mutex_);
            objects.swap(objects_);
        }
        std::size_t refused = 0;
        std::lock_guard lock(target.mutex_);
        for (auto& [type, object] : objects)
            refused += target.objects_.try_emplace(type, std::move(object)).second ? 0 : 1;
        return refused;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

} // namespace tarvex::shell
