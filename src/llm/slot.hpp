#pragma once
// A handle that start-up installs after the client exists: empty until then, read by copying the
// handle out under a short lock (never held across a wait).

#include <memory>
#include <mutex>

namespace tarvex::llm {

template <class T>
class Slot {
public:
    void set(std::shared_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    [[nodiscard]] std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

} // namespace tarvex::llm
