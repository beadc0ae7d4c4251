#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/broadcast.hpp"
#include "core/channel.hpp"
#include "core/oneshot.hpp"
#include "core/wake_signal.hpp"
#include "support/eventually.hpp"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Whether the task ended within the net for an event that does come.
template <class T>
bool settles(std::future<T> const& task)
{
    return task.wait_for(test::time_net(testing::event_patience)) == std::future_status::ready;
}

// ---- AsyncSharedMutex --------------------------------------------------------------------

// Readers share the lock across suspensions; a writer waits for the readers in, and readers
// that come after a waiting writer wait behind it.
TEST(AsyncSharedMutexTest, ReadersShareWritersExcludeAndWaitingWritersGoFirst)
{
    // One worker thread: each task asks for the lock in the order it was spawned, before any
    // release the test sends later, however loaded the machine is.
    Runtime runtime(1, 1);
    AsyncSharedMutex mutex(runtime);
    std::mutex events_lock;
    std::vector<std::string> events;
    auto note = [&](std::string event) {
        std::lock_guard lock(events_lock);
        events.push_back(std::move(event));
    };
    auto noted = [&](std::string const& event) {
        std::lock_guard lock(events_lock);
        return std::find(events.begin(), events.end(), event) != events.end();
    };
    // a and b hold the lock until the test lets them go; c and the writer hold it a moment.
    auto reader = [&](std::string name, std::optional<OneShotReceiver<void>> release) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock_shared();
        EXPECT_TRUE(guard.has_value());
        note(name + "+");
        if (release)
            (void)co_await release->receive();
        note(name + "-");
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        EXPECT_TRUE(guard.has_value());
        note("w+");
        co_await sleep_for(20ms);
        note("w-");
    };
    auto [release_a, a_released] = make_oneshot<void>();
    auto [release_b, b_released] = make_oneshot<void>();
    std::vector<std::future<void>> tasks;
    tasks.push_back(asio::co_spawn(runtime.io(), reader("a", std::move(a_released)), asio::use_future));
    tasks.push_back(asio::co_spawn(runtime.io(), reader("b", std::move(b_released)), asio::use_future));
    tasks.push_back(asio::co_spawn(runtime.io(), writer(), asio::use_future));
    tasks.push_back(asio::co_spawn(runtime.io(), reader("c", std::nullopt), asio::use_future));
    ASSERT_TRUE(testing::eventually([&] { return noted("a+") && noted("b+"); })) << "the readers did not share the lock";
    EXPECT_FALSE(noted("w+") || noted("c+")) << "in beside readers that hold the lock";
    (void)release_a.send({});
    (void)release_b.send({});
    for (auto& task : tasks)
        ASSERT_TRUE(settles(task));

    auto at = [&events](std::string const& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    ASSERT_EQ(events.size(), 8u);
    // The writer enters only after both readers left; c waits behind the writer.
    EXPECT_GT(at("w+"), std::max(at("a-"), at("b-")));
    EXPECT_EQ(at("w-"), at("w+") + 1);
    EXPECT_GT(at("c+"), at("w-"));
}

TEST(AsyncSharedMutexTest, CancelledWriterLeavesTheLockUsable)
{
    Runtime runtime(2, 1);
    AsyncSharedMutex mutex(runtime);
    auto outcome = run(runtime, [&]() -> asio::awaitable<std::string> {
        auto reading = co_await mutex.lock_shared();
        // The writer waits for the reader and is cut off by the deadline.
        auto raced = co_await serialized(mutex.lock() || sleep_for(20ms));
        if (raced.index() == 0)
            co_return "writer got in past a reader";
        reading->unlock();
        auto writing = co_await mutex.lock();
        if (!writing)
            co_return "no writer after the reader left";
        writing->unlock();
        auto again = co_await mutex.lock_shared();
        co_return again ? "ok" : "no reader after the writer";
    }());
    EXPECT_EQ(outcome, "ok");
}

// ---- AsyncMutex --------------------------------------------------------------------------

TEST(AsyncMutexTest, WaitersTakeTheLockInArrivalOrderAndNewcomersQueueBehindThem)
{
    // One worker thread: each waiter reaches the lock before the next one starts, in the order
    // they were spawned, however loaded the machine is.
    Runtime runtime(1, 1);
    AsyncMutex mutex(runtime);
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.push_back(asio::co_spawn(
            runtime.io(),
            [](AsyncMutex& lock, int index, std::mutex& guard, std::vector<int>& seen) -> asio::awaitable<void> {
                auto taken = co_await lock.lock();
                EXPECT_TRUE(taken.has_value());
                {
                    std::lock_guard record(guard);
                    seen.push_back(index);
                }
                // Hold it across a suspension: nobody else may get in meanwhile.
                co_await sleep_for(2ms);
            }(mutex, i, order_mutex, order),
            asio::use_future));
        std::this_thread::sleep_for(10ms);
    }
    // Queued waiters keep the lock from a newcomer that does not wait.
    EXPECT_FALSE(mutex.try_lock());
    held->unlock();
    for (auto& waiter : waiters)
        waiter.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndNeverHoldsTheLock)
{
    Runtime runtime(2, 1);
    AsyncMutex mutex(runtime);
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    // The first waiter gives up at its deadline while the lock is still held.
    auto gave_up = run(runtime, [](AsyncMutex& lock) -> asio::awaitable<bool> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, 20ms);
        auto winner = co_await serialized(lock.lock() || deadline.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }(mutex));
    EXPECT_TRUE(gave_up);

    auto next = asio::co_spawn(
        runtime.io(),
        [](AsyncMutex& lock) -> asio::awaitable<bool> {
            auto taken = co_await lock.lock();
            co_return taken.has_value();
        }(mutex),
        asio::use_future);
    std::this_thread::sleep_for(10ms);
    held->unlock();
    // The waiter behind the cancelled one gets the lock, and frees it again.
    ASSERT_TRUE(settles(next));
    EXPECT_TRUE(next.get());
    EXPECT_TRUE(mutex.try_lock());
}

// ---- One-shot channel ----------------------------------------------------------------------

TEST(OneShotTest, DeliversOneValueFromAnotherThread)
{
    Runtime runtime(2, 1);
    auto [sender, receiver] = make_oneshot<std::string>();
    std::thread producer([&sender] {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(sender.send("answer"));
        EXPECT_FALSE(sender.send("twice"));
    });
    auto received = run(runtime, receiver.receive());
    producer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, "answer");
    // The value is taken once.
    EXPECT_FALSE(run(runtime, receiver.receive()));
}

TEST(OneShotTest, ASenderDroppedWithoutAValueWakesTheReceiverWithAnError)
{
    Runtime runtime(2, 1);
    auto channel = make_oneshot<int>();
    auto waiting = asio::co_spawn(runtime.io(), channel.second.receive(), asio::use_future);
    std::this_thread::sleep_for(10ms);
    {
        auto dropped = std::move(channel.first);
    }
    ASSERT_TRUE(settles(waiting));
    auto received = waiting.get();
    ASSERT_FALSE(received);
    EXPECT_NE(received.error().message().find("dropped"), std::string::npos);
}

TEST(OneShotTest, SendingToAReceiverThatIsGoneReportsIt)
{
    auto channel = make_oneshot<int>();
    {
        auto gone = std::move(channel.second);
    }
    EXPECT_FALSE(channel.first.send(7));
}

TEST(OneShotTest, AWaitRacedWithADeadlineEndsAtTheDeadline)
{
    Runtime runtime(2, 1);
    auto [sender, receiver] = make_oneshot<int>();
    // The receiver is a parameter, not a capture: the lambda object is gone once the coroutine
    // first suspends, and its frame keeps only its parameters.
    auto raced = asio::co_spawn(runtime.io(), [](OneShotReceiver<int>& waiting) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto winner = co_await serialized(waiting.receive() || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    }(receiver), asio::use_future);
    ASSERT_TRUE(settles(raced));
    EXPECT_EQ(raced.get(), 1u);
    // The sender of a receive given up on finds nobody listening, and nothing breaks.
    EXPECT_FALSE(sender.send(7));
}

// ---- Channel -------------------------------------------------------------------------------

// Until the channel reports `count` sends waiting for room.
template <class T>
bool senders_wait(ChannelSender<T> const& sender, std::size_t count)
{
    return testing::eventually([&] { return sender.waiting_senders() == count; });
}

// Until the channel reports its receiver waiting for a value.
template <class T>
bool receiver_waits(ChannelSender<T> const& sender)
{
    return testing::eventually([&] { return sender.receiver_waiting(); });
}

// Sends 0 .. count - 1; how many were taken.
asio::awaitable<int> send_counting(ChannelSender<int>& sender, int count)
{
    int sent = 0;
    for (int i = 0; i < count; ++i)
        sent += co_await sender.send(i) ? 1 : 0;
    co_return sent;
}

TEST(ChannelTest, ValuesArriveInOrderAndAFullChannelHoldsItsSenderBack)
{
    Runtime runtime(4, 1);
    auto [sender, receiver] = make_channel<int>(runtime, 2);
    auto producer = asio::co_spawn(runtime.io(), send_counting(sender, 5), asio::use_future);
    // Two fit; the third waits for room.
    ASSERT_TRUE(senders_wait(sender, 1));
    EXPECT_EQ(producer.wait_for(0s), std::future_status::timeout);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(run(runtime, receiver.receive()).value_or(-1));
    ASSERT_TRUE(settles(producer));
    EXPECT_EQ(producer.get(), 5);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A receiver that takes what is queued without waiting takes it in order, and each value it takes
// lets a waiting sender in, as a receive does.
TEST(ChannelTest, TryReceiveTakesWhatIsQueuedInOrderAndLetsAWaitingSenderIn)
{
    Runtime runtime(4, 1);
    auto [sender, receiver] = make_channel<int>(runtime, 2);
    EXPECT_FALSE(receiver.try_receive()) << "nothing queued";
    auto producer = asio::co_spawn(runtime.io(), send_counting(sender, 5), asio::use_future);
    ASSERT_TRUE(senders_wait(sender, 1));
    std::vector<int> got;
    EXPECT_TRUE(testing::eventually([&] {
        if (auto value = receiver.try_receive())
            got.push_back(*value);
        return got.size() == 5;
    }, 1ms));
    ASSERT_TRUE(settles(producer));
    EXPECT_EQ(producer.get(), 5);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    sender.close();
    EXPECT_FALSE(receiver.try_receive());
}

TEST(ChannelTest, SendersWaitingForRoomEnterInTheOrderTheyBeganToWait)
{
    Runtime runtime(4, 1);
    auto [sender, receiver] = make_channel<int>(runtime, 2);
    EXPECT_TRUE(sender.try_send(0));
    EXPECT_TRUE(run(runtime, sender.send(1)));
    EXPECT_FALSE(sender.try_send(99)) << "full";

    std::vector<ChannelSender<int>> copies(4, sender);
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(asio::co_spawn(runtime.io(), copies[i].send(i + 2), asio::use_future));
        // Each sender waits before the next one starts.
        ASSERT_TRUE(senders_wait(sender, std::size_t(i) + 1));
    }
    std::vector<int> received;
    for (int i = 0; i < 6; ++i) {
        auto value = run(runtime, receiver.receive());
        ASSERT_TRUE(value);
        received.push_back(*value);
        // Room now and then must not let a sender that does not wait overtake those that do.
        if (i == 0) {
            EXPECT_FALSE(sender.try_send(99)) << "waiting senders keep out one that does not wait";
        }
    }
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (auto& sent : waiting)
        EXPECT_TRUE(sent.get());

    // A waiting receive takes the next value, also from one that does not wait.
    auto next = asio::co_spawn(runtime.io(), receiver.receive(), asio::use_future);
    ASSERT_TRUE(receiver_waits(sender));
    EXPECT_TRUE(sender.try_send(7));
    ASSERT_TRUE(settles(next));
    EXPECT_EQ(next.get(), std::optional<int>(7));
}

TEST(ChannelTest, TheReceiverReadsWhatWasSentThenLearnsThatEverySenderIsGone)
{
    Runtime runtime(4, 1);
    auto [sender, receiver] = make_channel<std::string>(runtime, 8);
    std::optional<ChannelSender<std::string>> second(sender);
    EXPECT_TRUE(run(runtime, sender.send("a")));
    EXPECT_TRUE(run(runtime, second->send("b")));
    { auto gone = std::move(sender); }
    EXPECT_EQ(run(runtime, receiver.receive()), "a");
    EXPECT_EQ(run(runtime, receiver.receive()), "b");
    // One sender is left: the receiver waits, and wakes when it goes.
    auto waiting = asio::co_spawn(runtime.io(), receiver.receive(), asio::use_future);
    ASSERT_TRUE(receiver_waits(*second));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    second.reset();
    ASSERT_TRUE(settles(waiting));
    EXPECT_FALSE(waiting.get());
}

TEST(ChannelTest, CloseRefusesEverySenderAndLetsTheReceiverDrainWhatWasTaken)
{
    Runtime runtime(2, 1);
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>(runtime, 1);
    ChannelSender<std::shared_ptr<int>> other(sender);
    auto kept = std::make_shared<int>(1);
    auto refused = std::make_shared<int>(2);
    EXPECT_TRUE(sender.try_send(kept));
    auto waiting_sender = asio::co_spawn(runtime.io(), other.send(refused), asio::use_future);
    ASSERT_TRUE(senders_wait(sender, 1));
    sender.close();
    ASSERT_TRUE(settles(waiting_sender));
    EXPECT_FALSE(waiting_sender.get());
    EXPECT_EQ(refused.use_count(), 1) << "a refused value is let go";
    EXPECT_FALSE(run(runtime, other.send(refused))) << "closed for every sender, not only the one that closed";
    EXPECT_FALSE(other.try_send(refused));
    EXPECT_FALSE(other.receiver_alive());

    EXPECT_EQ(run(runtime, receiver.receive()), kept);
    EXPECT_EQ(run(runtime, receiver.receive()), std::nullopt);

    // Closing wakes a receive that waits on an empty channel, though senders are still there.
    auto [idle_sender, idle_receiver] = make_channel<int>(runtime, 1);
    auto waiting = asio::co_spawn(runtime.io(), idle_receiver.receive(), asio::use_future);
    ASSERT_TRUE(receiver_waits(idle_sender));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    idle_sender.close();
    ASSERT_TRUE(settles(waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(ChannelTest, ADroppedReceiverFailsEverySendAndWakesAWaitingSender)
{
    Runtime runtime(4, 1);
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>(runtime, 1);
    std::optional<ChannelReceiver<std::shared_ptr<int>>> held(std::move(receiver));
    auto unread = std::make_shared<int>(1);
    auto blocked_value = std::make_shared<int>(2);
    EXPECT_TRUE(run(runtime, sender.send(unread)));
    auto blocked = asio::co_spawn(runtime.io(), sender.send(blocked_value), asio::use_future);
    ASSERT_TRUE(senders_wait(sender, 1));
    EXPECT_TRUE(sender.receiver_alive());
    held.reset();
    ASSERT_TRUE(settles(blocked));
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(unread.use_count(), 1) << "values not read are let go";
    EXPECT_EQ(blocked_value.use_count(), 1);
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(run(runtime, sender.send(std::make_shared<int>(3))));
    EXPECT_FALSE(sender.try_send(std::make_shared<int>(3)));
}

// The storage write actor waits on the blocking pool and must not run its SQLite work on the
// thread of whoever wakes it (here the test's own thread).
TEST(ChannelTest, EndsThatOutliveTheRuntimeOfTheirWaitersCloseSafely)
{
    // Managed state that holds a channel is released after the runtime whose frames waited on it.
    std::optional<asio::io_context> io(std::in_place);
    auto empty = make_channel<int>(io->get_executor(), 1);
    auto full = make_channel<int>(io->get_executor(), 1);
    ASSERT_TRUE(full.first.try_send(0));
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> { (void)co_await empty.second.receive(); }, asio::detached);
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> { (void)co_await full.first.send(1); }, asio::detached);
    io->poll();
    io.reset(); // destroys both waiting frames unwoken
    empty.first.close();
    EXPECT_FALSE(empty.first.try_send(2));
    full.first.close();
    asio::io_context later;
    auto left = asio::co_spawn(later, full.second.receive(), asio::use_future);
    later.run();
    EXPECT_EQ(left.get(), std::optional<int>(0)) << "only the value taken before is left";
}

TEST(ChannelTest, AWokenSideResumesOnItsOwnExecutorNotOnTheWakersThread)
{
    Runtime runtime(2, 1);
    auto on_pool = [&runtime]() { return runtime.blocking_pool().get_executor().running_in_this_thread(); };
    auto [sender, receiver] = make_channel<int>(runtime, 1);

    auto receiving = asio::co_spawn(
        runtime.blocking_pool(),
        [&]() -> asio::awaitable<bool> {
            auto value = co_await receiver.receive();
            co_return value && on_pool();
        },
        asio::use_future);
    ASSERT_TRUE(receiver_waits(sender));
    EXPECT_TRUE(sender.try_send(1));
    ASSERT_TRUE(settles(receiving));
    EXPECT_TRUE(receiving.get());

    EXPECT_TRUE(sender.try_send(2));
    auto sending = asio::co_spawn(
        runtime.blocking_pool(),
        [&]() -> asio::awaitable<bool> {
            bool taken = co_await sender.send(3);
            co_return taken && on_pool();
        },
        asio::use_future);
    ASSERT_TRUE(senders_wait(sender, 1));
    EXPECT_EQ(run(runtime, receiver.receive()), 2);
    ASSERT_TRUE(settles(sending));
    EXPECT_TRUE(sending.get());
}

// ---- Broadcast channel ---------------------------------------------------------------------

TEST(BroadcastTest, EveryReceiverSeesEveryValueInOrderFromItsSubscription)
{
    Runtime runtime(2, 1);
    BroadcastChannel<int> channel(runtime, 8);
    channel.send(0); // before anyone subscribed: nobody sees it
    auto first = channel.subscribe();
    channel.send(1);
    auto second = channel.subscribe();
    channel.send(2);
    channel.send(3);

    auto read = [&runtime](BroadcastChannel<int>::Receiver& receiver, int count) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i) {
            auto value = run(runtime, receiver.receive());
            EXPECT_TRUE(value);
            if (value)
                values.push_back(*value);
        }
        return values;
    };
    EXPECT_EQ(read(first, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(read(second, 2), (std::vector<int>{2, 3}));
}

TEST(BroadcastTest, ASlowReceiverIsToldHowManyItMissedAndGoesOnFromTheOldestKept)
{
    Runtime runtime(2, 1);
    BroadcastChannel<int> channel(runtime, 3);
    auto slow = channel.subscribe();
    auto keeping_up = channel.subscribe();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(channel.send(i));
        if (i == 0) {
            auto first = run(runtime, keeping_up.receive());
            ASSERT_TRUE(first);
            EXPECT_EQ(*first, 0);
        }
    }
    auto lagged = run(runtime, slow.receive());
    ASSERT_FALSE(lagged);
    ASSERT_TRUE(std::holds_alternative<BroadcastLagged>(lagged.error()));
    EXPECT_EQ(std::get<BroadcastLagged>(lagged.error()).missed, 5U);
    for (int expected : {5, 6, 7}) {
        auto value = run(runtime, slow.receive());
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, expected);
    }
    // The receiver that read value 0 in time missed 1 .. 4.
    auto other = run(runtime, keeping_up.receive());
    ASSERT_FALSE(other);
    EXPECT_EQ(std::get<BroadcastLagged>(other.error()).missed, 4U);
}

TEST(BroadcastTest, CloseWakesEveryWaitingReceiverAfterItsUnreadValues)
{
    Runtime runtime(4, 1);
    BroadcastChannel<int> channel(runtime, 4);
    std::vector<BroadcastChannel<int>::Receiver> receivers;
    for (int i = 0; i < 3; ++i)
        receivers.push_back(channel.subscribe());
    auto behind = channel.subscribe();

    std::vector<std::future<std::expected<int, BroadcastMiss>>> waiting;
    for (auto& receiver : receivers)
        waiting.push_back(asio::co_spawn(runtime.io(), receiver.receive(), asio::use_future));
    std::this_thread::sleep_for(20ms);
    channel.send(42);
    for (auto& wait : waiting) {
        ASSERT_TRUE(settles(wait));
        EXPECT_EQ(wait.get().value_or(-1), 42);
    }

    waiting.clear();
    for (auto& receiver : receivers)
        waiting.push_back(asio::co_spawn(runtime.io(), receiver.receive(), asio::use_future));
    std::this_thread::sleep_for(20ms);
    channel.close();
    for (auto& wait : waiting) {
        ASSERT_TRUE(settles(wait));
        auto closed = wait.get();
        ASSERT_FALSE(closed);
        EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(closed.error()));
    }
    EXPECT_FALSE(channel.send(43));
    // A receiver that had not read yet still gets the value sent before the close.
    EXPECT_EQ(run(runtime, behind.receive()).value_or(-1), 42);
    EXPECT_FALSE(run(runtime, behind.receive()));
}

TEST(BroadcastTest, AValueNobodyCanReadAnyMoreIsLetGo)
{
    Runtime runtime(2, 1);
    BroadcastChannel<std::shared_ptr<int>> channel(runtime, 8);
    auto unheard = std::make_shared<int>(1);
    channel.send(unheard);
    EXPECT_EQ(unheard.use_count(), 1) << "sent while nobody was subscribed";

    auto fast = channel.subscribe();
    auto slow = channel.subscribe();
    auto value = std::make_shared<int>(2);
    channel.send(value);
    EXPECT_TRUE(run(runtime, fast.receive()).has_value());
    EXPECT_EQ(value.use_count(), 2) << "kept for the receiver that has not read it";
    EXPECT_TRUE(run(runtime, slow.receive()).has_value());
    EXPECT_EQ(value.use_count(), 1) << "read by every receiver";

    channel.send(value);
    { auto dropped = std::move(slow); }
    EXPECT_TRUE(run(runtime, fast.receive()).has_value());
    EXPECT_EQ(value.use_count(), 1) << "a receiver that went away holds nothing back";
    EXPECT_TRUE(channel.has_receivers());
    { auto dropped = std::move(fast); }
    EXPECT_FALSE(channel.has_receivers());
}

TEST(BroadcastTest, ACancelledReceiveLeavesTheReceiverUsable)
{
    Runtime runtime(2, 1);
    BroadcastChannel<int> channel(runtime, 2);
    auto receiver = channel.subscribe();
    auto timed_out = run(runtime, [](BroadcastChannel<int>::Receiver& r) -> asio::awaitable<bool> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, 20ms);
        auto winner = co_await serialized(r.receive() || deadline.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }(receiver));
    EXPECT_TRUE(timed_out);
    channel.send(9);
    EXPECT_EQ(run(runtime, receiver.receive()).value_or(-1), 9);
}

// ---- Waits still suspended when the runtime is torn down ----------------------------------

// Parks a frame on `wait`, holding `held` until the frame is destroyed; counts itself in first.
asio::awaitable<void> park(std::function<asio::awaitable<void>()> wait, std::shared_ptr<void> held,
                           std::atomic<int>& parked)
{
    ++parked;
    co_await wait();
    (void)held;
}

// What a frame torn down at exit lets go of, and the wait of another frame, torn down after it,
// that letting go wakes.
struct TornDownWait {
    char const* id;
    // Starts the waiting frame on the runtime; gives what the first frame holds.
    std::function<std::shared_ptr<void>(Runtime&, std::atomic<int>& parked)> start_waiter;
};

std::vector<TornDownWait> const torn_down_waits{
    // A broadcast receive, woken by its channel's drop.
    {"BroadcastReceive",
     [](Runtime& runtime, std::atomic<int>& parked) -> std::shared_ptr<void> {
         auto channel = std::make_shared<BroadcastChannel<int>>(runtime, 4);
         auto receiver = std::make_shared<BroadcastChannel<int>::Receiver>(channel->subscribe());
         auto wait = [receiver]() -> asio::awaitable<void> { (void)co_await receiver->receive(); };
         asio::co_spawn(runtime.io(), park(wait, receiver, parked), asio::detached);
         return channel;
     }},
    // A channel receive, woken by the last sender's drop.
    {"ChannelReceive",
     [](Runtime& runtime, std::atomic<int>& parked) -> std::shared_ptr<void> {
         auto [sender, receiver] = make_channel<int>(runtime, 1);
         auto held = std::make_shared<ChannelReceiver<int>>(std::move(receiver));
         auto wait = [held]() -> asio::awaitable<void> { (void)co_await held->receive(); };
         asio::co_spawn(runtime.io(), park(wait, nullptr, parked), asio::detached);
         return std::make_shared<ChannelSender<int>>(std::move(sender));
     }},
    // A channel send waiting for room, refused by the receiver's drop.
    {"ChannelSend",
     [](Runtime& runtime, std::atomic<int>& parked) -> std::shared_ptr<void> {
         auto [sender, receiver] = make_channel<int>(runtime, 1);
         EXPECT_TRUE(sender.try_send(0));
         auto held = std::make_shared<ChannelSender<int>>(std::move(sender));
         auto wait = [held]() -> asio::awaitable<void> { (void)co_await held->send(1); };
         asio::co_spawn(runtime.io(), park(wait, nullptr, parked), asio::detached);
         return std::make_shared<ChannelReceiver<int>>(std::move(receiver));
     }},
    // A writer waiting for the readers, woken by the last reader's leave.
    {"SharedLockWriter",
     [](Runtime& runtime, std::atomic<int>& parked) -> std::shared_ptr<void> {
         auto mutex = std::make_shared<AsyncSharedMutex>(runtime);
         using Guard = AsyncSharedMutex::SharedGuard;
         auto reading = run(runtime, [mutex]() -> asio::awaitable<std::shared_ptr<Guard>> {
             auto guard = co_await mutex->lock_shared();
             co_return guard ? std::make_shared<Guard>(std::move(*guard)) : nullptr;
         }());
         EXPECT_TRUE(reading);
         auto wait = [mutex]() -> asio::awaitable<void> { (void)co_await mutex->lock(); };
         asio::co_spawn(runtime.io(), park(wait, nullptr, parked), asio::detached);
         return reading;
     }},
};

class TeardownTest : public ::testing::TestWithParam<TornDownWait> {};

// At exit the io_context's teardown destroys the frames still suspended, one after another. A
// frame destroyed first lets go of state whose destructor wakes a wait of a frame destroyed
// later: the teardown has already taken that wait from its channel, so the wake must do nothing.
TEST_P(TeardownTest, AWakeFromAFrameTornDownAtExitReachesNoWaitTheTeardownTook)
{
    std::optional<Runtime> runtime(std::in_place, 2, 1);
    std::atomic<int> parked{0};
    auto held = GetParam().start_waiter(*runtime, parked);
    ASSERT_TRUE(testing::eventually([&] { return parked.load() == 1; }));
    // The holder waits on a channel made after the waiter's signal, whose wait the teardown
    // takes, and destroys, first. Nothing of its own wakes anything.
    using Bare = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto bare = std::make_shared<Bare>(runtime->io().get_executor(), 1);
    auto holder_wait = [bare]() -> asio::awaitable<void> {
        (void)co_await bare->async_receive(asio::as_tuple(asio::use_awaitable));
    };
    bare.reset();
    // The frame alone holds the channel: one kept here would outlive the runtime's services.
    asio::co_spawn(runtime->io(), park(std::move(holder_wait), std::move(held), parked), asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return parked.load() == 2; }));
    // Joined threads have left every handler: both frames are suspended now.
    runtime->shutdown();
    runtime.reset();
}

INSTANTIATE_TEST_SUITE_P(Waits, TeardownTest, ::testing::ValuesIn(torn_down_waits),
                         [](auto const& info) { return std::string(info.param.id); });

// A receiver kept by state released after the runtime (managed state, a static) lets its wait
// signal go without the runtime's services, which ended with it: the signal is kept, not freed.
TEST(TeardownOrderTest, AReceiverThatOutlivesItsRuntimeIsLetGoSafely)
{
    std::optional<Runtime> runtime(std::in_place, 2, 1);
    std::optional<BroadcastChannel<int>> channel(std::in_place, *runtime, 4);
    std::optional<BroadcastChannel<int>::Receiver> receiver(channel->subscribe());
    EXPECT_TRUE(channel->send(1));
    runtime.reset();
    EXPECT_EQ(receiver->try_receive().value_or(-1).value_or(-1), 1);
    channel.reset();
    auto closed = receiver->try_receive();
    ASSERT_TRUE(closed && !*closed);
    EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(closed->error()));
    auto const kept = WakeSignal::kept_past_their_context();
    receiver.reset();
    EXPECT_EQ(WakeSignal::kept_past_their_context(), kept + 1);
}

// A signal goes with its io_context's services while they run, and is kept once they are gone.
TEST(TeardownOrderTest, OnlyASignalThatOutlivesItsContextIsKept)
{
    std::optional<asio::io_context> context(std::in_place);
    std::optional<WakeSignal> beside(std::in_place, context->get_executor());
    std::optional<WakeSignal> after(std::in_place, context->get_executor());
    auto const kept = WakeSignal::kept_past_their_context();
    beside.reset();
    EXPECT_EQ(WakeSignal::kept_past_their_context(), kept) << "destroyed with its context running";
    context.reset();
    after.reset();
    EXPECT_EQ(WakeSignal::kept_past_their_context(), kept + 1) << "destroyed after its context";
}

// ---- Serialized operator groups ----------------------------------------------------------

// A branch that gives up its thread `turns` times and notes each time how many branches of its
// group run at that moment; the short sleep widens the window another thread could enter.
asio::awaitable<void> taking_turns(std::atomic<int>& running, std::atomic<int>& most, int turns)
{
    for (int turn = 0; turn < turns; ++turn) {
        int const now = running.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20us);
        running.fetch_sub(1);
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }
}

struct GroupCounts {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
};

asio::awaitable<void> both_then_either(GroupCounts& counts)
{
    co_await serialized(taking_turns(counts.running, counts.most, 30) && taking_turns(counts.running, counts.most, 30));
    // The losing branch is cancelled while it takes its turns.
    (void)co_await serialized(taking_turns(counts.running, counts.most, 5) ||
                              taking_turns(counts.running, counts.most, 1000));
}

// Spawned on the pool's threads, a group's branches and their cancellation still take turns.
TEST(SerializedGroupTest, BranchesOfAGroupNeverRunAtOnce)
{
    Runtime runtime(4, 1);
    std::vector<GroupCounts> groups(24);
    std::vector<std::future<void>> done;
    for (auto& counts : groups)
        done.push_back(asio::co_spawn(runtime.io(), both_then_either(counts), asio::use_future));
    for (auto& one : done)
        one.get();
    for (auto const& counts : groups)
        EXPECT_EQ(counts.most.load(), 1);
}

// A coroutine already on a strand keeps its group there: no second strand, no hop between them.
TEST(SerializedGroupTest, AGroupAwaitedOnAStrandRunsOnThatStrand)
{
    Runtime runtime(4, 1);
    auto strand = asio::make_strand(runtime.io());
    auto on_the_strand = [&strand]() -> asio::awaitable<bool> {
        co_return strand.running_in_this_thread();
    };
    auto both = asio::co_spawn(strand, [&]() -> asio::awaitable<std::tuple<bool, bool>> {
        auto answers = co_await serialized(on_the_strand() && on_the_strand());
        co_return answers;
    }, asio::use_future).get();
    EXPECT_TRUE(std::get<0>(both));
    EXPECT_TRUE(std::get<1>(both));
}

} // namespace
} // namespace tarvex
