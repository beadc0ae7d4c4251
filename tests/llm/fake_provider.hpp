#pragma once
// A model service on 127.0.0.1 that plays the OpenAI chat-completions family: each request is
// recorded and answered by the test's script; a script that answers nothing keeps the
// connection silent. It runs on its own thread, so it answers whatever the client does.

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json.hpp"
#include "core/loopback_server.hpp"

namespace tarvex::testing {

class FakeProvider {
public:
    using Script = std::function<std::optional<http::LoopbackResponse>(http::LoopbackRequest const&)>;

    explicit FakeProvider(Script script) : script_(std::move(script))
    {
        auto started = http::LoopbackServer::start(
            io_, {}, [this](http::LoopbackRequest request) -> boost::asio::awaitable<http::LoopbackResponse> {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(request);
                }
                auto answer = script_(request);
                if (!answer) {
                    boost::asio::steady_timer silence(co_await boost::asio::this_coro::executor,
                                                      std::chrono::minutes(10));
                    co_await silence.async_wait(boost::asio::use_awaitable);
                    co_return http::LoopbackResponse{};
                }
                co_return std::move(*answer);
            });
        if (!started)
            throw std::runtime_error(started.error().message());
        server_ = std::move(*started);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeProvider()
    {
        server_->stop();
        io_.stop();
        thread_.join();
    }

    // The base URL an account configures ("/v1" without a trailing slash).
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1"; }
    [[nodiscard]] std::vector<http::LoopbackRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static http::LoopbackResponse json_answer(unsigned status, nlohmann::json const& body)
    {
        return {status, {{"Content-Type", "application/json"}}, body.dump()};
    }
    static http::LoopbackResponse text_answer(std::string text)
    {
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}}});
    }

private:
    Script script_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<http::LoopbackServer> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<http::LoopbackRequest> seen_;
};

} // namespace tarvex::testing
