#include "core/wake_signal.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex {

namespace asio = boost::asio;

namespace {

enum class Stage { Running, TearingDown, Gone };
using Stages = std::shared_ptr<std::atomic<Stage>>;

// A service that does nothing but note how far its context's teardown has got. A context shuts
// its services down, then destroys them, both in the reverse order of their registration; this
// one is registered only after a channel exists, so after the channel service, and therefore
// learns of the teardown before the channel service abandons its waits. The stage is shared, so
// that a signal can still read it once the context is gone.
class TeardownMark final : public asio::execution_context::service {
public:
    using key_type = TeardownMark;
    static inline asio::execution_context::id id;

    explicit TeardownMark(asio::execution_context& context) : service(context) {}
    ~TeardownMark() override { stage->store(Stage::Gone); }

    Stages const stage = std::make_shared<std::atomic<Stage>>(Stage::Running);

private:
    void shutdown() override { stage->store(Stage::TearingDown); }
};

// The signals left alone (2), never destroyed.
struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> signals;
};

Kept& kept()
{
    static auto* const kept = new Kept();
    return *kept;
}

} // namespace

struct WakeSignal::Impl {
    explicit Impl(asio::any_io_executor const& executor)
        : channel(executor, 1),
          stage(asio::use_service<TeardownMark>(asio::query(executor, asio::execution::context)).stage)
    {
    }
    // First: registering the channel's service before the mark is what orders their teardown.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    Stages const stage;
};

WakeSignal::WakeSignal(asio::any_io_executor const& executor) : impl_(std::make_unique<Impl>(executor)) {}

WakeSignal::~WakeSignal()
{
    if (impl_->stage->load() != Stage::Gone)
        return;
    auto& left = kept();
    std::lock_guard lock(left.mutex);
    left.signals.push_back(std::shared_ptr<Impl>(std::move(impl_)));
}

std::size_t WakeSignal::kept_past_their_context()
{
    auto& left = kept();
    std::lock_guard lock(left.mutex);
    return left.signals.size();
}

void WakeSignal::notify(boost::system::error_code outcome)
{
    if (impl_->stage->load() != Stage::Running)
        return; // (1)
    (void)impl_->channel.try_send(outcome);
}

void WakeSignal::forget() { (void)impl_->channel.try_receive([](boost::system::error_code) {}); }

asio::awaitable<boost::system::error_code> WakeSignal::wait()
{
    auto [error] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return error;
}

} // namespace tarvex
