#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/async.hpp"

namespace tarvex {
namespace {

asio::awaitable<Result<int>> halve(int value)
{
    if (value % 2 != 0)
        co_return std::unexpected(AppError::invalid_input("odd"));
    co_return value / 2;
}

asio::awaitable<Result<int>> quarter(Runtime& runtime, int value)
{
    auto on_pool = co_await run_blocking(runtime, [] { return std::this_thread::get_id(); });
    EXPECT_NE(on_pool, std::this_thread::get_id());
    auto first = co_await halve(value);
    auto half = CO_TRY(first);
    auto second = co_await halve(half);
    co_return CO_TRY(second);
}

TEST(RuntimeTest, CoroutinesPropagateAndBlockingWorkRunsElsewhere)
{
    Runtime runtime(2, 2);
    for (auto [input, expected_ok] : {std::pair{8, true}, std::pair{6, false}}) {
        std::promise<Result<int>> done;
        asio::co_spawn(runtime.io(), quarter(runtime, input),
                       [&](std::exception_ptr, Result<int> result) { done.set_value(std::move(result)); });
        auto result = done.get_future().get();
        EXPECT_EQ(result.has_value(), expected_ok);
        if (expected_ok) {
            EXPECT_EQ(*result, 2);
        }
    }
}

} // namespace
} // namespace tarvex
