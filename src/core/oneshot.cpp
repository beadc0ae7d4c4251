#include "core/oneshot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::oneshot_detail {

namespace asio = boost::asio;

// A channel of one empty message: firing puts it in from any thread, the wait takes it. The
// waiter resumes on its own executor, and a deadline raced with the wait cancels it as any
// other Asio wait. The channel's own executor only stands in for a waiter that has none.
//
// That executor is an io_context nobody runs, kept for the life of the process: every waiter is a
// coroutine with an executor of its own. Asio's system executor would do as well, but its context
// starts two threads per core the first time a channel is made, and the program never uses them.
namespace {

asio::io_context& channel_home()
{
    static auto* home = new asio::io_context; // never destroyed: channels may outlive statics
    return *home;
}

} // namespace

struct Signal::Slot {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{channel_home().get_executor(), 1};
};

Signal::Signal() : slot_(std::make_unique<Slot>()) {}
Signal::~Signal() = default;

void Signal::fire() { (void)slot_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> Signal::wait()
{
    auto [error] = co_await slot_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

} // namespace tarvex::oneshot_detail
