#include "agent_runtime/supervisor.hpp"

// Locks, and what each guards. Plain mutexes, each held for one step and never across a
// suspension:
//   RuntimeSupervisor::table_mutex_         the process table: one lookup, listing, insert or
//                                           removal.
//   RuntimeSupervisor::launch_locks_mutex_  the map of launch locks: finding, making or clearing
//                                           its entries.
//   RuntimeProcess::state_mutex_            an entry's binding (state, runtime identity), its
//                                           current and next run ids and whether a turn is open:
//                                           one read or assignment.
//   RuntimeSupervisor::spare_mutex_         the spare host and how it was started: one exchange
//                                           (a spare let go is ended after the lock).
// Asynchronous mutexes (AsyncMutex), the only locks held while waiting:
//   a chat session's launch lock            one launch of that session: the reuse decision, the
//     (RuntimeSupervisor::launch_lock)      siblings' stops, the start and the readiness wait.
//   RuntimeProcess::child_lock              the child's end: one tree kill at a time.
//   RuntimeProcess::stdin_lock              the child's standard input: one frame at a time, so
//                                           frames never interleave.
// An entry's event sequence, its count of begun turns, its ended marks and its consumer's progress
// are atomic and take no lock.
//
// Guarantees and the rules that keep them:
// (1) Lock order: a chat session's launch lock, then the table, then one entry's state. An
//     entry's stdin_lock or child_lock is taken with at most a launch lock held.
// (2) Replies are never stored: every request subscribes to its entry's reply channel before it
//     writes and keeps the first reply carrying its own id.
// (3) Every wait of a request has a bound: a reply wait its time-out, a frame write the
//     request's time-out, a tree kill tree_kill_bound after SIGKILL. The output reader's wait for
//     an event subscriber that is behind has none: events must not be lost, and a subscriber
//     reads until the channel ends or lets its receiver go (the event consumer never waits for
//     the reader).
// (4) The output reader and the kill it starts after a failure act on the entry the reader
//     holds, never on a fresh lookup of its key, so they cannot reach a newer process that a
//     later launch registered under the same key. When the reader ends it marks the entry ended
//     and closes its reply channel, so every request still waiting is answered at once, then its
//     event channel after its last event, so the event consumer learns of the child's end. A
//     request, likewise, writes to the entry it subscribed to.
// (5) Every frame goes through write_frame: nothing is written to an ended child, the run id the
//     frame names is taken (7), a prompt marks the entry streaming, and the line is written
//     under stdin_lock. A child that no longer reads its input (its end of the pipe closed) is
//     ended there, so that the entry reads as ended at once. A prompt the runtime refuses
//     began no turn: unless one is open, the entry is idle again.
// (6) A line too long to read still counts for what its head tells: a cut reply fails its request,
//     so that nobody waits for a frame that never comes; the notice names each cut line's type,
//     so the run projection knows whether a cut line was one of the answer's deltas or only a
//     frame that closes it. A turn's own ends ("agent_start", "agent_settled") are never long.
// (7) A frame belongs to the turn that wrote it: a run id taken while a turn is open becomes
//     current once that turn's "agent_settled" was read (or a new turn starts), so the end of a
//     stopped turn read after the next run's prompt was written is still the stopped run's. The
//     session streams from a turn's start (or a prompt) to its "agent_settled", when the runtime
//     takes the next prompt; an abort waits for that.
// (8) An event is counted as routed (routed_sequence) before the state its frame implies is set:
//     who sees the turn ended knows which events the consumer must have taken to have taken the
//     turn's last frame.
// (9) A line the reader refuses ends the reader and the tree, as a child that breaks the channel's
//     contract must, but only after every line read before it was routed; a request the refused
//     line answers fails at once, in words naming the cause, which is logged as a warning.

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "bug_report/diagnostics_log.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace tarvex::agent_runtime {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "tarvex::agent_runtime::supervisor";
constexpr std::size_t stdout_read_bytes = 16'384;
constexpr std::size_t stderr_read_bytes = 4'096;
// What a refused line's cause may quote of the line.
constexpr std::size_t refused_line_cause_bytes = 512;
// A bound this long is no bound; it keeps the timer's arithmetic away from overflow.
constexpr std::chrono::milliseconds longest_write_bound = std::chrono::hours(24 * 365);

std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout)
{
    auto now = Clock::now();
    if (timeout >= Clock::time_point::max() - now)
        return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::chrono::milliseconds write_bound_ms(std::chrono::nanoseconds bound)
{
    if (bound >= longest_write_bound)
        return longest_write_bound;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(bound), std::chrono::milliseconds(1));
}

std::string miss_reason(BroadcastMiss const& miss)
{
    if (auto const* lagged = std::get_if<BroadcastLagged>(&miss))
        return "channel lagged by " + std::to_string(lagged->missed);
    return "channel closed";
}

// How a wait for one reply ended: the reply, the channel's failure, or neither (time-out).
struct ReplyOutcome {
    std::optional<json> reply;
    std::optional<std::string> channel_failure;
};

std::optional<ReplyOutcome> take_reply(std::expected<json, BroadcastMiss> received, std::string_view id)
{
    if (!received)
        return ReplyOutcome{std::nullopt, miss_reason(received.error())};
    if (reply_has_id(*received, id))
        return ReplyOutcome{std::move(*received), std::nullopt};
    return std::nullopt;
}

// (2), (3). A reply already there when the deadline passes still wins.
asio::awaitable<ReplyOutcome> await_reply(BroadcastChannel<json>::Receiver& receiver, std::string const& id,
                                          std::optional<Clock::time_point> deadline)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        while (auto ready = receiver.try_receive()) {
            if (auto outcome = take_reply(std::move(*ready), id))
                co_return std::move(*outcome);
        }
        if (!deadline) {
            auto received = co_await receiver.receive();
            if (auto outcome = take_reply(std::move(received), id))
                co_return std::move(*outcome);
            continue;
        }
        if (Clock::now() >= *deadline)
            co_return ReplyOutcome{};
        timer.expires_at(*deadline);
        auto raced = co_await serialized(receiver.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0) {
            if (auto outcome = take_reply(std::move(std::get<0>(raced)), id))
                co_return std::move(*outcome);
        }
    }
}

bool answered_with_success(json const& reply)
{
    auto success = reply.find("success");
    return success != reply.end() && success->is_boolean() && success->get<bool>();
}

// A command ready for the child: its line, the run id it makes current, and whether it starts a
// turn (a prompt).
struct OutgoingFrame {
    std::string line;
    std::optional<std::string> run_id;
    bool starts_turn = false;
};

Result<void> check_run_id(std::optional<std::string> const& run_id)
{
    if (run_id && trim_unicode_whitespace(*run_id).empty())
        return std::unexpected(AppError::validation("run id must not be empty"));
    return {};
}

Result<OutgoingFrame> typed_frame(RuntimeRpcCommand const& command, std::optional<std::string> run_id)
{
    TRY(check_run_id(run_id));
    auto line = TRY(encode_rpc_command_line(command));
    return OutgoingFrame{std::move(line), std::move(run_id), command.kind == RuntimeRpcCommandKind::Prompt};
}

Result<OutgoingFrame> official_frame(json const& command, std::optional<std::string> run_id)
{
    TRY(check_run_id(run_id));
    auto line = TRY(encode_official_rpc_command(command));
    return OutgoingFrame{std::move(line), std::move(run_id), false};
}

asio::awaitable<Result<void>> end_entry_tree(RuntimeProcess& process);

// (5) The one writer of frames; a child that stops reading fails the write as `io`.
asio::awaitable<Result<void>> write_frame(RuntimeProcess& process, OutgoingFrame frame, std::chrono::nanoseconds bound)
{
    if (process.ended())
        co_return std::unexpected(AppError::runtime_unavailable(std::string(runtime_process_ended_text)));
    if (frame.run_id)
        process.take_run_id(std::move(*frame.run_id)); // (7)
    if (frame.starts_turn)
        process.set_state(RuntimeSessionState::Streaming);
    if (!process.has_child())
        co_return std::unexpected(AppError::runtime_unavailable("registered process has no owned RPC transport"));
    Result<void> written;
    {
        auto locked = co_await process.stdin_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        written = co_await process.child()->write(frame.line, write_bound_ms(bound));
    }
    if (!written && written.error().kind() == AppErrorKind::Timeout)
        co_return std::unexpected(AppError::io(IoErrorKind::TimedOut, "agent runtime did not read its standard input in time"));
    if (!written) {
        // Its end of the pipe is closed: the child is ending, or has ended.
        auto ended = co_await end_entry_tree(process);
        (void)ended; // the write's error is the one reported
    }
    co_return written;
}

// (2), (4) Writes the frame within `write_bound`, then waits for the reply with `id` at most
// `reply_wait`; the write's failure is the error.
asio::awaitable<Result<ReplyOutcome>> exchange(RuntimeProcess& process, OutgoingFrame frame, std::string const& id,
                                               std::chrono::nanoseconds write_bound,
                                               std::chrono::nanoseconds reply_wait)
{
    bool const starts_turn = frame.starts_turn;
    auto receiver = process.replies.subscribe();
    auto written = co_await write_frame(process, std::move(frame), write_bound);
    CO_TRY(written);
    auto outcome = co_await await_reply(receiver, id, deadline_after(reply_wait));
    if (starts_turn && outcome.reply && !answered_with_success(*outcome.reply))
        process.end_refused_prompt(); // (5)
    co_return outcome;
}

// --- the output reader ---

// The session streams from a turn's opening frame to its settling one (7).
void follow_turn(RuntimeProcess& process, std::string_view type)
{
    if (type == "agent_start") {
        process.note_turn_begun();
        process.set_state(RuntimeSessionState::Streaming);
    } else if (type == "agent_settled") {
        process.set_state(RuntimeSessionState::Idle);
    }
}

// The failed reply that answers request `id` in place of a reply the reader could not take.
void answer_as_failed(RuntimeProcess& process, std::string id, std::optional<std::string> command, std::string error)
{
    json reply = json::object();
    reply["type"] = "response";
    reply["id"] = std::move(id);
    if (command)
        reply["command"] = std::move(*command);
    reply["success"] = false;
    reply["error"] = std::move(error);
    process.replies.send(std::move(reply));
}

// (6) A reply dropped for its length still answers its request, as failed and at once, where the
// request would otherwise wait out its whole time-out.
void route_skipped_frame(SkippedRpcFrame const& skipped, RuntimeProcess& process, std::size_t limit)
{
    auto label = read_skipped_frame_head(skipped.head);
    if (!label.type || *label.type != "response" || !label.id)
        return;
    answer_as_failed(process, std::move(*label.id), std::move(label.command),
                     "agent runtime reply exceeded the frame limit (>" + std::to_string(limit) + " bytes)");
}

// (9) The cause is told to the request the refused line answers, as its failed reply, and to the
// log; it quotes the line's own texts (a key, a token the parser met), so only its start goes.
void route_refused_line(RefusedRpcLine const& refused, RuntimeProcess& process)
{
    auto cause = bounded_excerpt(refused.error.message(), refused_line_cause_bytes);
    log::warn(log_target, "the agent runtime wrote a line that cannot be read; its process is ended",
              {{"error", cause}, {"answers", bounded_excerpt(refused.reply_id.value_or(""), refused_line_cause_bytes)}});
    if (refused.reply_id)
        answer_as_failed(process, *refused.reply_id, refused.command, "agent runtime reply could not be read: " + cause);
}

// `skipped_frames`: for the reader's "frame_truncated" notice, what the heads of the lines it
// stands for tell; empty for every other frame.
asio::awaitable<void> route_runtime_frame(json frame, RuntimeProcess& process,
                                          std::vector<SkippedFrameLabel> skipped_frames)
{
    // Nothing in the supervisor reads the frame channel: a frame is copied only for a subscriber.
    if (process.frames.has_receivers())
        process.frames.send(frame);
    if (is_rpc_reply(frame)) {
        process.replies.send(std::move(frame));
        co_return;
    }
    std::string type;
    if (frame.is_object()) {
        auto found = frame.find("type");
        if (found != frame.end() && found->is_string())
            type = found->get<std::string>();
    }
    auto sequence = process.next_event_sequence();
    auto run_id = process.run_of_frame(type); // (7)
    auto envelope = parse_runtime_event_type(std::move(frame), new_uuid_v4(), process.chat_session_id(),
                                             std::move(run_id), sequence, bug_report::diagnostics_timestamp_now());
    // An event without a usable type is dropped; its sequence number stays used.
    if (envelope)
        process.note_routed(sequence); // (8)
    follow_turn(process, type);
    if (envelope) {
        envelope->skipped_frames = std::move(skipped_frames);
        co_await process.events.send(std::move(*envelope));
    }
}

std::string truncation_line(std::size_t limit)
{
    return "[agent runtime skipped an oversized RPC frame (>" + std::to_string(limit) + " bytes); the run continues]\n";
}

asio::awaitable<Result<void>> read_runtime_stdout(RuntimeProcessHandle process)
{
    RpcFrameDecoder decoder;
    std::vector<char> buffer(stdout_read_bytes);
    bool failed = false;
    while (true) {
        auto read = co_await process->child()->read_some(child::OutputStream::Standard, buffer);
        if (!read) {
            failed = true;
            break;
        }
        if (*read == 0)
            break;
        auto frames = parse_rpc_frame(decoder, std::string_view(buffer.data(), *read));
        if (decoder.truncated) {
            json notice = json::object();
            notice["type"] = "frame_truncated";
            notice["truncated"] = true;
            notice["maxFrameBytes"] = decoder.max_frame_bytes;
            notice["emittedAt"] = bug_report::diagnostics_timestamp_now();
            std::vector<SkippedFrameLabel> labels;
            for (auto const& skipped : decoder.skipped)
                labels.push_back(read_skipped_frame_head(skipped.head));
            co_await route_runtime_frame(std::move(notice), *process, std::move(labels));
            process->diagnostics.push(truncation_line(decoder.max_frame_bytes));
        }
        // Each cut frame is followed where it stood among the feed's frames.
        auto skipped = decoder.skipped.begin();
        for (std::size_t i = 0; i <= frames.size(); ++i) {
            for (; skipped != decoder.skipped.end() && skipped->position == i; ++skipped)
                route_skipped_frame(*skipped, *process, decoder.max_frame_bytes);
            if (i < frames.size()) {
                std::vector<SkippedFrameLabel> none;
                co_await route_runtime_frame(std::move(frames[i]), *process, std::move(none));
            }
        }
        if (decoder.refused) { // (9)
            route_refused_line(*decoder.refused, *process);
            failed = true;
            break;
        }
    }
    if (failed) {
        process->set_state(RuntimeSessionState::Failed);
        auto killed = co_await kill_process_entry(process); // (4)
        (void)killed; // the reader ends whatever the kill gives
    } else if (process->state() != RuntimeSessionState::Stopping) {
        process->set_state(RuntimeSessionState::Stopped);
    }
    // (4) The child's end answers every request still waiting for a reply, at once.
    process->note_ended();
    process->replies.close();
    process->events.close();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> read_runtime_stderr(RuntimeProcessHandle process, std::string control_token)
{
    DiagnosticLineSplitter splitter(std::move(control_token));
    std::vector<char> buffer(stderr_read_bytes);
    while (true) {
        auto read = co_await process->child()->read_some(child::OutputStream::Error, buffer);
        if (!read)
            break;
        if (*read == 0) {
            for (auto const& line : splitter.finish())
                process->diagnostics.push(line);
            break;
        }
        for (auto const& line : splitter.feed(std::string_view(buffer.data(), *read)))
            process->diagnostics.push(line);
    }
    co_return Result<void>{};
}

// What a request gets from its reply wait.
Result<json> request_reply(ReplyOutcome outcome, std::string const& id)
{
    if (outcome.channel_failure)
        return std::unexpected(AppError::runtime_unavailable("agent runtime response channel closed: " + *outcome.channel_failure));
    if (!outcome.reply)
        return std::unexpected(AppError::timeout("agent runtime RPC timed out: " + id));
    return std::move(*outcome.reply);
}

Result<void> readiness_failure(ReplyOutcome const& outcome)
{
    if (outcome.channel_failure)
        return std::unexpected(AppError::runtime_unavailable("agent runtime readiness channel closed: " + *outcome.channel_failure));
    if (!outcome.reply)
        return std::unexpected(AppError::timeout("agent runtime readiness timed out"));
    auto const& reply = *outcome.reply;
    auto success = reply.find("success");
    if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) {
        auto error = reply.find("error");
        if (error != reply.end() && error->is_string())
            return std::unexpected(AppError::runtime_unavailable(error->get<std::string>()));
        return std::unexpected(AppError::runtime_unavailable("agent runtime readiness failed"));
    }
    auto data = reply.find("data");
    if (data == reply.end())
        return std::unexpected(AppError::runtime_unavailable("get_state response has no data"));
    auto session_id = data->is_object() ? data->find("sessionId") : data->end();
    if (!data->is_object() || session_id == data->end() || !session_id->is_string() ||
        session_id->get_ref<std::string const&>().empty())
        return std::unexpected(AppError::runtime_unavailable("get_state response has no sessionId"));
    return {};
}

} // namespace

// --- the event channel ---

RuntimeEventReceiver RuntimeEventChannel::subscribe()
{
    auto [sender, receiver] = make_channel<RuntimeEventEnvelope>(runtime_, capacity_);
    std::lock_guard lock(mutex_);
    // A sender not kept ends the channel at once: the events have ended already.
    if (!closed_)
        subscribers_.push_back(std::make_shared<ChannelSender<RuntimeEventEnvelope>>(std::move(sender)));
    return std::move(receiver);
}

asio::awaitable<void> RuntimeEventChannel::send(RuntimeEventEnvelope envelope)
{
    std::vector<Subscriber> subscribers;
    {
        std::lock_guard lock(mutex_);
        subscribers = subscribers_;
    }
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        auto taken = i + 1 == subscribers.size() ? co_await subscribers[i]->send(std::move(envelope))
                                                 : co_await subscribers[i]->send(envelope);
        if (!taken) { // its receiver is gone
            std::lock_guard lock(mutex_);
            std::erase(subscribers_, subscribers[i]);
        }
    }
}

void RuntimeEventChannel::close()
{
    std::vector<Subscriber> subscribers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        subscribers.swap(subscribers_);
    }
    for (auto const& subscriber : subscribers)
        subscriber->close();
}

// --- entry and table ---

namespace {

std::uint64_t next_launch()
{
    static std::atomic<std::uint64_t> launches{0};
    return launches.fetch_add(1) + 1;
}

} // namespace

RuntimeProcess::RuntimeProcess(Runtime& runtime, RuntimeProcessKey const& key, std::unique_ptr<child::Child> child)
    : replies(runtime, reply_channel_capacity), frames(runtime, frame_channel_capacity),
      events(runtime, event_channel_capacity), child_lock(runtime), stdin_lock(runtime),
      chat_session_id_(key.chat_session_id), launch_(next_launch()), child_(std::move(child))
{
    binding_.chat_session_id = key.chat_session_id;
    binding_.working_directory = key.working_directory;
    binding_.provider_id = key.provider_id;
    binding_.provider_account_id = key.provider_account_id;
    binding_.snapshot_hash = key.snapshot_hash;
}

RuntimeSessionBinding RuntimeProcess::binding() const
{
    std::lock_guard lock(state_mutex_); // (1)
    return binding_;
}

RuntimeSessionState RuntimeProcess::state() const
{
    std::lock_guard lock(state_mutex_);
    return binding_.state;
}

void RuntimeProcess::set_state(RuntimeSessionState state)
{
    std::lock_guard lock(state_mutex_);
    // An ended entry stays stopped: a reply read before the end may be acted on after it.
    if (binding_.state != RuntimeSessionState::Stopped)
        binding_.state = state;
}

void RuntimeProcess::set_identity(std::string runtime_session_id, std::string session_file,
                                  std::optional<RuntimeSessionState> state)
{
    std::lock_guard lock(state_mutex_);
    binding_.runtime_session_id = std::move(runtime_session_id);
    binding_.session_file = std::move(session_file);
    if (state && binding_.state != RuntimeSessionState::Stopped)
        binding_.state = *state;
}

void RuntimeProcess::end_refused_prompt()
{
    std::lock_guard lock(state_mutex_);
    bool const waiting_for_a_turn =
        binding_.state == RuntimeSessionState::Streaming || binding_.state == RuntimeSessionState::Aborting;
    if (waiting_for_a_turn && !turn_open_)
        binding_.state = RuntimeSessionState::Idle;
}

std::string RuntimeProcess::current_run_id() const
{
    std::lock_guard lock(state_mutex_);
    return current_run_id_;
}

void RuntimeProcess::take_run_id(std::string run_id)
{
    std::lock_guard lock(state_mutex_);
    if (turn_open_) {
        next_run_id_ = std::move(run_id);
        return;
    }
    current_run_id_ = std::move(run_id);
    next_run_id_.reset();
}

std::string RuntimeProcess::run_of_frame(std::string_view type)
{
    std::lock_guard lock(state_mutex_);
    if (type == "agent_start") {
        if (next_run_id_)
            current_run_id_ = std::move(*std::exchange(next_run_id_, std::nullopt));
        turn_open_ = true;
    }
    auto run_id = current_run_id_;
    if (type == "agent_settled") {
        turn_open_ = false;
        if (next_run_id_)
            current_run_id_ = std::move(*std::exchange(next_run_id_, std::nullopt));
    }
    return run_id;
}

Result<RuntimeProcessHandle> RuntimeSupervisor::find(RuntimeProcessKey const& key) const
{
    std::lock_guard lock(table_mutex_); // (1)
    auto found = processes_.find(key);
    if (found == processes_.end())
        return std::unexpected(AppError::runtime_unavailable(std::string(no_reusable_runtime_text)));
    return found->second;
}

void RuntimeSupervisor::insert(RuntimeProcessKey const& key, RuntimeProcessHandle process)
{
    RuntimeProcessHandle replaced;
    {
        std::lock_guard lock(table_mutex_);
        auto& slot = processes_[key];
        replaced = std::exchange(slot, std::move(process));
    }
    // A replaced entry is dropped outside the lock: its last handle may end a child.
}

void RuntimeSupervisor::remove(RuntimeProcessKey const& key)
{
    RuntimeProcessHandle removed;
    {
        std::lock_guard lock(table_mutex_);
        auto found = processes_.find(key);
        if (found == processes_.end())
            return;
        removed = std::move(found->second);
        processes_.erase(found);
    }
}

std::vector<RuntimeProcessKey> RuntimeSupervisor::keys() const
{
    std::lock_guard lock(table_mutex_);
    std::vector<RuntimeProcessKey> keys;
    for (auto const& [key, process] : processes_)
        keys.push_back(key);
    return keys;
}

std::vector<RuntimeProcessKey> RuntimeSupervisor::siblings(RuntimeProcessKey const& key) const
{
    std::lock_guard lock(table_mutex_);
    std::vector<RuntimeProcessKey> keys;
    for (auto const& [stored, process] : processes_) {
        if (stored.chat_session_id == key.chat_session_id && stored != key)
            keys.push_back(stored);
    }
    return keys;
}

std::shared_ptr<AsyncMutex> RuntimeSupervisor::launch_lock(std::string const& chat_session_id)
{
    std::lock_guard lock(launch_locks_mutex_);
    auto& slot = launch_locks_[chat_session_id];
    if (!slot)
        slot = std::make_shared<AsyncMutex>(runtime_);
    return slot;
}

void RuntimeSupervisor::clear_launch_locks()
{
    std::lock_guard lock(launch_locks_mutex_);
    launch_locks_.clear();
}

std::size_t RuntimeSupervisor::launch_lock_count() const
{
    std::lock_guard lock(launch_locks_mutex_);
    return launch_locks_.size();
}

void RuntimeSupervisor::keep_spare(child::ChildSpec started_as, std::unique_ptr<child::Child> spare)
{
    std::unique_ptr<child::Child> replaced; // ended after the lock is released
    std::lock_guard lock(spare_mutex_);
    if (spares_closed_) {
        replaced = std::move(spare);
        return;
    }
    replaced = std::exchange(spare_, std::move(spare));
    spare_started_as_ = std::move(started_as);
}

std::unique_ptr<child::Child> RuntimeSupervisor::take_spare(child::ChildSpec const& wanted)
{
    std::unique_ptr<child::Child> spare;
    {
        std::lock_guard lock(spare_mutex_);
        spare = std::move(spare_);
        if (!spare || same_spare_launch(spare_started_as_, wanted))
            return spare;
    }
    return nullptr; // started for another launch: its handle ends it
}

std::unique_ptr<child::Child> RuntimeSupervisor::close_spares()
{
    std::lock_guard lock(spare_mutex_);
    spares_closed_ = true;
    return std::move(spare_);
}

std::optional<int> RuntimeSupervisor::spare_pid() const
{
    std::lock_guard lock(spare_mutex_);
    return spare_ ? std::optional<int>(spare_->pid()) : std::nullopt;
}

bool is_runtime_process_running(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key)
{
    auto found = supervisor.find(key);
    return found && (*found)->has_child();
}

bool is_runtime_process_ready(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key)
{
    auto found = supervisor.find(key);
    if (!found)
        return false;
    auto state = (*found)->state();
    return state == RuntimeSessionState::Idle || state == RuntimeSessionState::Streaming;
}

Result<RuntimeEventReceiver> subscribe_runtime_events(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key)
{
    auto process = TRY(supervisor.find(key));
    return process->events.subscribe();
}

Result<RuntimeSessionBinding> update_runtime_session_identity(RuntimeSupervisor const& supervisor,
                                                              RuntimeProcessKey const& key,
                                                              std::string runtime_session_id, std::string session_file)
{
    if (trim_unicode_whitespace(runtime_session_id).empty() || trim_unicode_whitespace(session_file).empty())
        return std::unexpected(AppError::validation("runtime session identity must not be empty"));
    auto process = TRY(supervisor.find(key));
    process->set_identity(std::move(runtime_session_id), std::move(session_file), std::nullopt);
    return process->binding();
}

// --- launch ---

namespace {

// The waiting spare as this launch's host, its handover written; none when no spare matches or
// the one that does no longer reads (it ended), and the launch then starts its own host.
//
// A spare reads its handover only once it has loaded the coding agent: the pipe takes a short line
// at once, a long one (many skills' folders) as the spare reads it, which on a busy machine can be
// seconds after the launch came. A spare that ended fails the write at once; one still loading is
// given what a host of its own would be given to become ready, `bound`.
asio::awaitable<std::unique_ptr<child::Child>> claim_spare_host(RuntimeSupervisor& supervisor,
                                                                 SpareHostLaunch const& launch,
                                                                 std::function<void(int)> const& on_spawn,
                                                                 std::chrono::milliseconds bound)
{
    auto spare = supervisor.take_spare(launch.spare);
    if (!spare)
        co_return nullptr;
    // The spare reaches for the control channel once it has its settings: it is admitted first.
    if (on_spawn)
        on_spawn(spare->pid());
    auto written = co_await spare->write(launch.handover, bound);
    if (!written) {
        log::warn(log_target, "the spare agent runtime did not take its session; starting one",
                  {{"error", written.error().message()}});
        co_return nullptr;
    }
    co_return spare;
}

void start_spare_host(RuntimeSupervisor& supervisor, child::ChildSpec spare)
{
    auto started = platform::start_child(supervisor.runtime().io().get_executor(), spare);
    if (!started) {
        log::warn(log_target, "the spare agent runtime did not start", {{"error", started.error().message()}});
        return;
    }
    supervisor.keep_spare(std::move(spare), std::move(*started));
}

} // namespace

Result<void> keep_spare_runtime_host(RuntimeSupervisor& supervisor, SidecarLaunchConfig const& config)
{
    if (supervisor.spare_pid())
        return {};
    auto command = TRY(build_runtime_command(config, config.data_dir.string()));
    auto launch = TRY(spare_host_launch(config, command));
    start_spare_host(supervisor, std::move(launch.spare));
    return {};
}

asio::awaitable<Result<RuntimeSessionBinding>> launch_agent_runtime(SupervisorHandle supervisor, RuntimeProcessKey key,
                                                                     SidecarLaunchConfig config)
{
    auto session_lock = supervisor->launch_lock(key.chat_session_id);
    auto locked = co_await session_lock->lock();
    auto launch_guard = CO_TRY(std::move(locked));

    // Reuse: anything but a stopped or failed entry is handed back as it is.
    if (auto existing = supervisor->find(key)) {
        auto binding = (*existing)->binding();
        if (binding.state != RuntimeSessionState::Stopped && binding.state != RuntimeSessionState::Failed)
            co_return binding;
    }

    // A chat session keeps one process: the ones under its other keys go.
    for (auto const& sibling : supervisor->siblings(key)) {
        if (is_runtime_process_running(*supervisor, sibling)) {
            auto killed = co_await kill_runtime_process_tree(*supervisor, sibling);
            CO_TRY(killed);
        }
        supervisor->remove(sibling);
    }

    auto valid = validate_sidecar_launch(config);
    CO_TRY(valid);
    auto built = build_runtime_command(config, key.working_directory);
    auto launch_setup = CO_TRY(std::move(built));
    std::optional<SpareHostLaunch> spare_launch;
    if (config.keep_spare_host) {
        auto made = spare_host_launch(config, launch_setup);
        spare_launch = CO_TRY(std::move(made));
    }

    auto& runtime = supervisor->runtime();
    auto const timeout = std::chrono::nanoseconds(std::chrono::milliseconds(config.timeout_ms));
    std::unique_ptr<child::Child> child;
    if (spare_launch) {
        auto claimed = co_await claim_spare_host(*supervisor, *spare_launch, config.on_spawn, write_bound_ms(timeout));
        child = std::move(claimed);
    }
    if (!child) {
        auto started = platform::start_child(runtime.io().get_executor(), launch_setup);
        if (!started)
            co_return std::unexpected(
                AppError::runtime_unavailable("failed to launch agent runtime: " + started.error().message()));
        child = std::move(*started);
        if (config.on_spawn)
            config.on_spawn(child->pid());
    }
    auto process = std::make_shared<RuntimeProcess>(runtime, key, std::move(child));
    supervisor->insert(key, process);
    spawn_reported(runtime, "agent runtime output reader", read_runtime_stdout(process));
    spawn_reported(runtime, "agent runtime error-output reader", read_runtime_stderr(process, config.control_token));

    auto const ready_id = "ready-" + new_uuid_v4();
    auto get_state = CO_TRY(typed_frame({RuntimeRpcCommandKind::GetState, ready_id, {}}, std::nullopt));
    auto exchanged = co_await exchange(*process, std::move(get_state), ready_id, timeout, timeout);
    if (!exchanged) {
        auto stopped = co_await kill_process_entry(process);
        (void)stopped; // the write's error is the one reported
        co_return std::unexpected(std::move(exchanged).error());
    }
    auto const& outcome = *exchanged;
    if (auto failed = readiness_failure(outcome); !failed) {
        auto stopped = co_await kill_process_entry(process);
        (void)stopped; // the readiness error is the one reported
        co_return std::unexpected(std::move(failed).error());
    }
    auto const& data = outcome.reply->at("data");
    auto file = data.find("sessionFile");
    auto streaming = data.find("isStreaming");
    bool const is_streaming = streaming != data.end() && streaming->is_boolean() && streaming->get<bool>();
    process->set_identity(data.at("sessionId").get<std::string>(),
                          file != data.end() && file->is_string() ? file->get<std::string>() : std::string(),
                          is_streaming ? RuntimeSessionState::Streaming : RuntimeSessionState::Idle);
    // The next launch's host starts now, while no session waits for it.
    if (spare_launch)
        start_spare_host(*supervisor, std::move(spare_launch->spare));
    co_return process->binding();
}

// --- requests ---

asio::awaitable<Result<void>> write_rpc_command(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key,
                                                RuntimeRpcCommand const& command, std::optional<std::string> const& run_id,
                                                std::chrono::nanoseconds write_bound)
{
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    auto frame = CO_TRY(typed_frame(command, run_id));
    co_return co_await write_frame(*process, std::move(frame), write_bound);
}

asio::awaitable<Result<json>> send_runtime_rpc(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key,
                                               RuntimeRpcCommand command, std::chrono::nanoseconds timeout,
                                               std::optional<std::string> run_id)
{
    if (timeout == std::chrono::nanoseconds::zero())
        co_return std::unexpected(AppError::validation("RPC response timeout must be positive"));
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    auto frame = CO_TRY(typed_frame(command, std::move(run_id)));
    auto exchanged = co_await exchange(*process, std::move(frame), command.id, timeout, timeout);
    auto outcome = CO_TRY(std::move(exchanged));
    co_return request_reply(std::move(outcome), command.id);
}

// --- official commands ---

asio::awaitable<Result<void>> write_official_rpc_command(RuntimeSupervisor const& supervisor,
                                                         RuntimeProcessKey const& key, std::optional<std::string> run_id,
                                                         json command, std::chrono::nanoseconds write_bound)
{
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    auto frame = CO_TRY(official_frame(command, std::move(run_id)));
    co_return co_await write_frame(*process, std::move(frame), write_bound);
}

asio::awaitable<Result<json>> send_official_rpc_command(RuntimeSupervisor const& supervisor,
                                                        RuntimeProcessKey const& key, std::optional<std::string> run_id,
                                                        json command, std::chrono::nanoseconds timeout)
{
    if (timeout == std::chrono::nanoseconds::zero())
        co_return std::unexpected(AppError::validation("RPC response timeout must be positive"));
    auto id_member = command.is_object() ? command.find("id") : command.end();
    if (!command.is_object() || id_member == command.end() || !id_member->is_string() ||
        trim_unicode_whitespace(id_member->get_ref<std::string const&>()).empty())
        co_return std::unexpected(AppError::validation("official Pi RPC command requires non-empty id"));
    auto const id = id_member->get<std::string>();
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    auto frame = CO_TRY(official_frame(command, std::move(run_id)));
    auto exchanged = co_await exchange(*process, std::move(frame), id, timeout, timeout);
    auto outcome = CO_TRY(std::move(exchanged));
    co_return request_reply(std::move(outcome), id);
}

json build_official_command(std::string const& command_type, json parameters)
{
    json command = parameters.is_object() ? std::move(parameters) : json::object();
    command["type"] = command_type;
    command["id"] = command_type + "-" + new_uuid_v4();
    return command;
}

asio::awaitable<Result<json>> call_official_command(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key,
                                                    std::optional<std::string> run_id, std::string command_type,
                                                    json parameters)
{
    auto command = build_official_command(command_type, std::move(parameters));
    co_return co_await send_official_rpc_command(supervisor, key, std::move(run_id), std::move(command),
                                                 official_command_timeout);
}

Result<void> check_official_rpc_response(json const& reply)
{
    auto success = reply.is_object() ? reply.find("success") : reply.end();
    if (reply.is_object() && success != reply.end() && success->is_boolean() && success->get<bool>())
        return {};
    auto command = reply.is_object() ? reply.find("command") : reply.end();
    if (reply.is_object() && command != reply.end() && command->is_string())
        return std::unexpected(AppError::runtime_unavailable("Pi rejected official RPC command: " + command->get<std::string>()));
    return std::unexpected(AppError::runtime_unavailable("Pi rejected official RPC command"));
}

// --- termination ---

namespace {

// The caller keeps the entry alive across the call.
asio::awaitable<Result<void>> end_entry_tree(RuntimeProcess& process)
{
    process.set_state(RuntimeSessionState::Stopping);
    if (process.has_child()) {
        auto locked = co_await process.child_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        // A child that has already ended is only reaped; the group and the descendants found
        // under /proc are killed otherwise (a reused pid is never hit).
        auto ended = co_await process.child()->end_tree(tree_kill_bound);
        if (!ended)
            co_return std::unexpected(AppError::runtime_unavailable("failed to kill agent runtime process: " + ended.error().message()));
    }
    process.note_ended();
    process.set_state(RuntimeSessionState::Stopped);
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<void>> kill_process_entry(RuntimeProcessHandle process)
{
    co_return co_await end_entry_tree(*process);
}

asio::awaitable<Result<void>> kill_runtime_process_tree(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key)
{
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    co_return co_await kill_process_entry(std::move(process));
}

asio::awaitable<Result<void>> stop_runtime_process(RuntimeSupervisor& supervisor, RuntimeProcessKey const& key)
{
    if (is_runtime_process_running(supervisor, key)) {
        auto killed = co_await kill_runtime_process_tree(supervisor, key);
        CO_TRY(killed);
    }
    supervisor.remove(key);
    co_return Result<void>{};
}

// --- abort and shutdown ---

asio::awaitable<Result<bool>> request_runtime_abort(RuntimeSupervisor const& supervisor, RuntimeProcessKey key,
                                                    std::string request_id, std::chrono::nanoseconds abort_timeout)
{
    auto found = supervisor.find(key);
    auto process = CO_TRY(std::move(found));
    auto const previous = process->state();
    auto turns = process->turns_begun();
    process->set_state(RuntimeSessionState::Aborting);
    auto const reply_wait = std::min<std::chrono::nanoseconds>(abort_timeout, abort_reply_cap);
    auto abort = CO_TRY(typed_frame({RuntimeRpcCommandKind::Abort, request_id, {}}, std::nullopt));
    // A tree this abort ends while it still runs was stopped by force; one that ended by itself
    // meanwhile was not.
    auto end_tree = [&process]() {
        if (!process->ended())
            process->note_forced_abort();
        return kill_process_entry(process);
    };
    auto exchanged = co_await exchange(*process, std::move(abort), request_id, abort_reply_cap, reply_wait);
    if (!exchanged) {
        auto killed = co_await end_tree();
        (void)killed; // the write's error is the one reported
        co_return std::unexpected(std::move(exchanged).error());
    }
    auto outcome = std::move(*exchanged);
    auto forced = [&end_tree]() -> asio::awaitable<Result<bool>> {
        auto killed = co_await end_tree();
        CO_TRY(killed);
        co_return false;
    };
    if (!outcome.reply && !outcome.channel_failure)
        co_return co_await forced();
    if (outcome.channel_failure) {
        auto killed = co_await end_tree();
        (void)killed; // the channel's failure is the one reported
        co_return std::unexpected(AppError::runtime_unavailable("agent runtime abort response channel closed: " + *outcome.channel_failure));
    }
    if (!answered_with_success(*outcome.reply)) {
        auto killed = co_await end_tree();
        CO_TRY(killed);
        co_return std::unexpected(AppError::runtime_unavailable("agent runtime rejected abort"));
    }
    if (previous == RuntimeSessionState::Idle) {
        process->set_state(RuntimeSessionState::Idle);
        co_return true;
    }
    // Accepted during a turn: the turn's end (its "agent_settled", or the end of the output) is
    // awaited. A turn the runtime begins after the abort was sent is stopped too, within the same
    // limit: the runtime tries a stopped turn again when its cut stream ended in an error it
    // retries, and an abort that met the retry's wait before its new turn began left that turn
    // running.
    auto const limit = deadline_after(abort_timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto state = process->state();
        if (state == RuntimeSessionState::Idle || state == RuntimeSessionState::Stopped)
            co_return true;
        if (limit && Clock::now() >= *limit)
            co_return co_await forced();
        if (state == RuntimeSessionState::Streaming && process->turns_begun() != turns) {
            turns = process->turns_begun();
            auto const again_id = request_id + "-" + std::to_string(turns);
            auto again = CO_TRY(typed_frame({RuntimeRpcCommandKind::Abort, again_id, {}}, std::nullopt));
            auto answered = co_await exchange(*process, std::move(again), again_id, abort_reply_cap, reply_wait);
            if (!answered || !answered->reply || !answered_with_success(*answered->reply))
                co_return co_await forced();
            continue;
        }
        timer.expires_after(abort_idle_poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<bool> await_events_projected(RuntimeProcessHandle process, std::chrono::nanoseconds stall_net)
{
    auto const target = process->routed_sequence();
    // A busy machine slows the consumer down, it does not stop it: only a consumer that takes
    // nothing for the whole net is given up on.
    auto last_seen = process->projected_sequence();
    auto stalled_by = deadline_after(stall_net);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        if (!process->projection_started() || process->projection_finished())
            co_return true;
        auto const projected = process->projected_sequence();
        if (!process->ended() && projected >= target)
            co_return true;
        if (projected != last_seen) {
            last_seen = projected;
            stalled_by = deadline_after(stall_net);
        } else if (stalled_by && Clock::now() >= *stalled_by) {
            co_return false;
        }
        timer.expires_after(abort_idle_poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Result<void>> shutdown_runtime_processes(RuntimeSupervisor& supervisor, std::chrono::nanoseconds abort_timeout)
{
    std::optional<AppError> first_error;
    auto remember = [&first_error](Result<void> const& result) {
        if (!result && !first_error)
            first_error = result.error();
    };
    std::vector<RuntimeProcessHandle> ended;
    for (auto const& key : supervisor.keys()) {
        auto found = supervisor.find(key);
        if (!found)
            continue;
        auto process = std::move(*found);
        ended.push_back(process);
        auto const state = process->state();
        if (is_runtime_process_running(supervisor, key)) {
            if (state == RuntimeSessionState::Streaming || state == RuntimeSessionState::Aborting) {
                auto request_id = "shutdown-" + new_uuid_v4();
                auto aborted = co_await request_runtime_abort(supervisor, key, std::move(request_id), abort_timeout);
                remember(aborted ? Result<void>{} : Result<void>(std::unexpected(aborted.error())));
            }
            if (process->state() != RuntimeSessionState::Stopped) {
                auto killed = co_await kill_process_entry(process);
                remember(killed);
            }
        }
        supervisor.remove(key);
    }
    supervisor.clear_launch_locks();
    if (auto spare = supervisor.close_spares()) {
        auto spare_ended = co_await spare->end_tree(tree_kill_bound);
        remember(spare_ended ? Result<void>{} : Result<void>(std::unexpected(spare_ended.error())));
    }
    // What the ended processes leave (their runs, with the text so far) is settled by their event
    // consumers; the program ends once that is stored, however long the consumers take to get
    // through what their hosts wrote before their end.
    for (auto& process : ended) {
        auto caught_up = co_await await_events_projected(std::move(process), projection_stall_net);
        if (!caught_up)
            log::warn(log_target, "an agent runtime's event consumer stalled at the exit");
    }
    if (first_error)
        co_return std::unexpected(std::move(*first_error));
    co_return Result<void>{};
}

} // namespace tarvex::agent_runtime
