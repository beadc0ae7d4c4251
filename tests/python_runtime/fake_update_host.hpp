#pragma once
// A fake update host on the loopback address: fixed answers by path, and a count of what was
// asked. Include in .cpp files only (Asio).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/loopback_server.hpp"
#include "core/runtime.hpp"

namespace tarvex::python_runtime::testing {

namespace asio = boost::asio;

// The fake update host: fixed answers by path, and a log of what was asked.
class FakeHost {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers = {};
    };
    explicit FakeHost(Runtime& runtime)
    {
        http::LoopbackOptions options;
        auto started = http::LoopbackServer::start(runtime.io(), options,
                                                   [this](http::LoopbackRequest request) { return answer(std::move(request)); });
        EXPECT_TRUE(started.has_value());
        server_ = std::move(*started);
    }
    void set(std::string const& path, Answer answer)
    {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    int hits(std::string const& path) const
    {
        std::lock_guard lock(mutex_);
        auto found = hits_.find(path);
        return found == hits_.end() ? 0 : found->second;
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }
    // The User-Agent of the last request.
    std::string user_agent() const
    {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }

private:
    asio::awaitable<http::LoopbackResponse> answer(http::LoopbackRequest request)
    {
        std::lock_guard lock(mutex_);
        auto path = std::string(request.path());
        ++hits_[path];
        user_agent_ = request.header("User-Agent").value_or("");
        auto found = answers_.find(path);
        if (found == answers_.end())
            co_return http::LoopbackResponse{404, {}, "not found"};
        co_return http::LoopbackResponse{found->second.status, found->second.headers, found->second.body};
    }

    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::string user_agent_;
    std::unique_ptr<http::LoopbackServer> server_;
};

} // namespace tarvex::python_runtime::testing
