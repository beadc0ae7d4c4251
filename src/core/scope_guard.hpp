#pragma once

#include <utility>

namespace tarvex {

// Runs its action when it leaves scope, unless released: a half-done acquisition undoes itself.
template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ScopeGuard(ScopeGuard const&) = delete;
    ScopeGuard& operator=(ScopeGuard const&) = delete;
    ~ScopeGuard()
    {
        if (armed_)
            action_();
    }
    void release() { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};

} // namespace tarvex
