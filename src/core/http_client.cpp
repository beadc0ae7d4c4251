// HTTP transfers on libcurl's multi interface, driven by an io_context.
//
// One Engine (an io_context service) owns one multi handle. Its rules:
// (1) Every call into the multi handle or an easy handle it holds runs on the engine's strand,
//     and so do all curl callbacks (curl calls them from inside those calls).
// (2) curl owns every socket. A socket is watched through a stream_descriptor that is released,
//     never closed, before curl closes the descriptor (the close-socket callback) or stops
//     caring for it (CURL_POLL_REMOVE): the reactor never holds a descriptor number that curl
//     has closed and the system may hand out again.
// (3) A transfer is finished exactly once (finish()): it leaves the multi handle, its easy
//     handle and timers are freed at once, and a waiting reader is woken.
// (4) Back-pressure: the write callback pauses the transfer while more than one buffer of data
//     is unread; the reader's next() takes the buffer and resumes it. The idle deadline runs only
//     while the transfer is not paused, so a slow reader never times itself out. A body that curl
//     decodes is paused only once curl's call has returned: paused from the callback, curl would
//     go on reading and decoding into a buffer of its own, which no cap counts; taken instead, every
//     decoded byte counts against max_body_bytes, so what is held stays within about the cap.
// (5) The body (unread data, the pause flag, the reader's wait and the end) is also guarded by the
//     transfer's body mutex: a reader whose data is already there takes it at once, without a
//     trip through the strand and back, and a reader that waits is woken by the next piece or the
//     end with one hand-off. Only resuming a paused transfer goes through the strand.
// (6) Deadlines that move with every piece (the idle deadline, curl's own timer) are kept as a
//     time and checked when their timer fires: a timer re-armed per piece would queue a
//     cancelled wait on the runtime each time.
// (7) A body refused by the write callback fails the transfer wherever curl called it from,
//     the resumption of a paused transfer included: curl hands the data it held back over inside
//     curl_easy_pause, and reports the refusal only through its result.
// (8) A request whose method is not idempotent goes out at most once. curl sends a request
//     again, on another connection, when a reused one ends without an answer: it cannot tell a
//     connection that died while idle from a server that applied the request and then failed.
//     The pre-request callback, which runs before every send, refuses a second send of the same
//     request (a redirect in between is a new request; the connection for the resend may already
//     be open, but nothing goes out on it) and the transfer fails with what ended the first one.
//     A fresh connection for each such request would also stop the resend, but would
//     cost every model request its handshake; pooled connections stay shared.
// (9) max_body_bytes counts the body as the reader gets it, after any content coding is undone.
//     An unencoded body announced over it is refused at its head, before a byte of it is read;
//     an encoded one's Content-Length is that of its encoding, which says nothing of what it
//     decodes to (a compressed archive's encoding is longer than the archive), so only its
//     decoded bytes count. curl's own size limit compares any announced length, encoded or
//     not, and is not used.
// (10) An awaiting coroutine's cancellation (the exit cutting a command, the loser of `||`)
//     cancels its transfer as ResponseStream::cancel() does. The slot is let go on the
//     coroutine's executor, where it is emitted, before the await completes.

#include "core/http_async.hpp"
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/text.hpp"

namespace tarvex::http {

namespace {

inline constexpr long max_redirects = 5;
// What curl reads from the socket at once (its default is 16 KiB): a large body then costs a
// few hundred receives and callbacks per 100 MiB rather than thousands.
inline constexpr long receive_buffer_bytes = 128 << 10;
// Unread body data beyond this pauses the transfer until the reader catches up. Each pause and
// resumption costs a trip through the strand and curl's timer, so the buffer holds several
// receives.
inline constexpr std::size_t unread_limit = 512 << 10;

constexpr std::string_view connect_timeout_text = "HTTP connect time-out";
constexpr std::string_view idle_timeout_text = "HTTP idle time-out";
constexpr std::string_view total_timeout_text = "HTTP total time-out";
constexpr std::string_view head_timeout_text = "HTTP head time-out";

// libcurl's global set-up must run once before the first handle, and not concurrently with it.
void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

AppError cancelled() { return AppError::io(IoErrorKind::Interrupted, "transfer cancelled"); }

AppError over_limit(std::uint64_t limit)
{
    return AppError::validation(fmt::format("response body exceeds {} bytes", limit));
}

bool starts_with_scheme(std::string_view url, std::string_view scheme)
{
    return url.size() >= scheme.size() + 3 && starts_with_ignoring_ascii_case(url, scheme) &&
           url.substr(scheme.size(), 3) == "://";
}

bool has_header(std::vector<std::string> const& headers, std::string_view name)
{
    for (auto const& header : headers)
        if (header.size() > name.size() && header[name.size()] == ':' &&
            equals_ignoring_ascii_case(std::string_view(header).substr(0, name.size()), name))
            return true;
    return false;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A Content-Length value: decimal digits alone.
std::optional<std::uint64_t> length_value(std::string_view text)
{
    std::uint64_t length = 0;
    char const* const end = text.data() + text.size();
    auto [stop, failed] = std::from_chars(text.data(), end, length);
    if (text.empty() || failed != std::errc() || stop != end)
        return std::nullopt;
    return length;
}

using Strand = asio::strand<asio::io_context::executor_type>;

} // namespace

std::optional<Deadline> missed_deadline(AppError const& error)
{
    if (error.kind() != AppErrorKind::Timeout)
        return std::nullopt;
    if (error.message().starts_with(connect_timeout_text))
        return Deadline::Connect;
    if (error.message().starts_with(idle_timeout_text))
        return Deadline::Idle;
    if (error.message().starts_with(total_timeout_text))
        return Deadline::Total;
    if (error.message().starts_with(head_timeout_text))
        return Deadline::Head;
    return std::nullopt;
}

class Engine;

namespace detail {

using BodyPiece = Result<std::optional<std::string>>;

struct Transfer {
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    char detail[CURL_ERROR_SIZE] = {};

    StreamRequest request;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // The answer's head: rebuilt for each head (interim answers, redirects).
    long status = 0;
    long http_version = 0; // CURL_HTTP_VERSION_*
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_ready = false;
    std::chrono::milliseconds head_elapsed{0};

    // The body (4), (5): unread, paused, the reader's wait and the end, under body_mutex.
    std::mutex body_mutex;
    std::string unread;
    // A buffer a reader handed back (ResponseStream::next_view): the next piece is gathered in its
    // room, so a long body costs no fresh block, and no page faults, per piece.
    std::string spare;
    bool paused = false;
    std::move_only_function<void(BodyPiece)> body_waiter; // set only while unread is empty
    bool body_over = false;
    std::optional<AppError> body_error;
    std::uint64_t received = 0;
    bool decoded = false;      // the final head names a content coding, which curl undoes (4)
    bool pause_wanted = false; // (4) the decoded body is to pause once curl's call returns
    std::string upload_pending;
    std::size_t upload_sent = 0; // of upload_pending
    bool upload_done = false;

    std::optional<AppError> failure; // why a callback stopped the transfer
    // (8) Whether curl may send the request again by itself, and the redirects counted at the last send.
    bool may_resend = true;
    bool sent = false;
    long redirects_at_send = 0;
    std::atomic<bool> finished{false};
    std::atomic<bool> cancel_requested{false};
    std::optional<AppError> error; // set by finish() when the transfer failed

    std::optional<asio::steady_timer> idle_timer;
    std::chrono::steady_clock::time_point idle_deadline; // (6)
    bool idle_waiting = false;
    std::optional<asio::steady_timer> total_timer;
    std::optional<asio::steady_timer> head_timer;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

    // The pending await for the head, retried on every change; true once it completed.
    std::move_only_function<bool()> waiter;

    // Under body_mutex: what a reader gets now, if anything: the unread data, else the end once the
    // transfer finished. A cancelled transfer gives nothing until it has finished (3).
    std::optional<BodyPiece> take_body()
    {
        if (cancel_requested && !body_over)
            return std::nullopt;
        if (!unread.empty()) {
            std::string piece;
            piece.swap(unread);
            unread.swap(spare);
            return BodyPiece(std::optional<std::string>(std::move(piece)));
        }
        if (!body_over)
            return std::nullopt;
        if (body_error)
            return BodyPiece(std::unexpected(*body_error));
        return BodyPiece(std::optional<std::string>());
    }

    // After data arrived or the transfer finished: hands it to a waiting reader.
    void wake_body()
    {
        std::move_only_function<void(BodyPiece)> reader;
        std::optional<BodyPiece> piece;
        {
            std::lock_guard lock(body_mutex);
            if (!body_waiter)
                return;
            piece = take_body();
            if (!piece)
                return;
            reader = std::exchange(body_waiter, nullptr);
        }
        reader(std::move(*piece));
    }

    void wake()
    {
        if (!waiter)
            return;
        auto attempt = std::move(waiter);
        waiter = nullptr;
        if (!attempt() && !waiter)
            waiter = std::move(attempt);
    }

    ~Transfer()
    {
        on_stop.reset();
        if (easy != nullptr)
            ::curl_easy_cleanup(easy);
        if (header_list != nullptr)
            ::curl_slist_free_all(header_list);
        if (resolve_list != nullptr)
            ::curl_slist_free_all(resolve_list);
    }
};

} // namespace detail

using detail::Transfer;

class Engine final : public asio::io_context::service {
public:
    static asio::io_context::id id;

    explicit Engine(asio::io_context& io)
        : asio::io_context::service(io), io_(io), strand_(asio::make_strand(io)), timer_(strand_)
    {
        ensure_curl_initialised();
        multi_ = ::curl_multi_init();
        ::curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        ::curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        ::curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        ::curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ~Engine() override { shutdown(); }

    Strand& strand() { return strand_; }
    asio::io_context& io() { return io_; }

    void shutdown() override
    {
        if (multi_ == nullptr)
            return;
        timer_.cancel();
        auto transfers = std::move(transfers_);
        for (auto& [easy, transfer] : transfers)
            finish(*transfer, cancelled(), transfers_.end());
        // curl closes its cached connections here, through on_close_socket (2).
        ::curl_multi_cleanup(multi_);
        multi_ = nullptr;
        for (auto& [fd, watch] : watches_)
            release(*watch);
        watches_.clear();
    }

    // On the strand: hands the transfer to the multi handle.
    void start(std::shared_ptr<Transfer> const& transfer)
    {
        if (transfer->finished)
            return; // cancelled before it started
        if (multi_ == nullptr) {
            finish(*transfer, cancelled());
            return;
        }
        if (transfer->request.total_timeout.count() > 0) {
            transfer->total_timer.emplace(strand_, transfer->request.total_timeout);
            transfer->total_timer->async_wait([this, weak = std::weak_ptr(transfer)](boost::system::error_code ec) {
                auto alive = weak.lock();
                if (!ec && alive)
                    finish(*alive, AppError::timeout(std::string(total_timeout_text)));
            });
        }
        if (transfer->request.head_timeout.count() > 0) {
            transfer->head_timer.emplace(strand_, transfer->request.head_timeout);
            transfer->head_timer->async_wait([this, weak = std::weak_ptr(transfer)](boost::system::error_code ec) {
                auto alive = weak.lock();
                if (!ec && alive && !alive->head_ready)
                    finish(*alive, AppError::timeout(std::string(head_timeout_text)));
            });
        }
        transfers_.emplace(transfer->easy, transfer);
        ::curl_multi_add_handle(multi_, transfer->easy);
    }

    // On the strand (3).
    void finish(Transfer& transfer, std::optional<AppError> error) { finish(transfer, std::move(error), transfers_.find(transfer.easy)); }

    void cancel(std::shared_ptr<Transfer> const& transfer)
    {
        // From now on the reader gets nothing that had arrived (3).
        transfer->cancel_requested = true;
        asio::dispatch(strand_, [this, transfer] { finish(*transfer, cancelled()); });
    }

    // On the strand: the reader took the unread data (4).
    void resume(Transfer& transfer)
    {
        {
            std::lock_guard lock(transfer.body_mutex);
            if (!transfer.paused || transfer.easy == nullptr)
                return;
            transfer.paused = false;
        }
        arm_idle(transfer);
        // (7) The held-back data goes to the write callback in here.
        if (auto code = ::curl_easy_pause(transfer.easy, CURLPAUSE_CONT); code != CURLE_OK)
            finish(transfer, error_from_curl(transfer, code));
    }

    // On the strand: the idle deadline restarts with every byte that moves (4), (6).
    void arm_idle(Transfer& transfer)
    {
        if (transfer.request.idle_timeout.count() <= 0 || transfer.paused || transfer.finished)
            return;
        transfer.idle_deadline = std::chrono::steady_clock::now() + transfer.request.idle_timeout;
        if (!transfer.idle_waiting)
            wait_idle(transfer);
    }

    void wait_idle(Transfer& transfer)
    {
        if (!transfer.idle_timer)
            transfer.idle_timer.emplace(strand_);
        transfer.idle_waiting = true;
        transfer.idle_timer->expires_at(transfer.idle_deadline);
        auto self = shared_from(transfer);
        transfer.idle_timer->async_wait([this, weak = std::weak_ptr(self)](boost::system::error_code ec) {
            auto alive = weak.lock();
            if (!alive)
                return;
            alive->idle_waiting = false;
            // A paused transfer's deadline starts anew when it resumes.
            if (ec || alive->finished || alive->paused)
                return;
            if (std::chrono::steady_clock::now() < alive->idle_deadline)
                wait_idle(*alive);
            else
                finish(*alive, AppError::timeout(std::string(idle_timeout_text)));
        });
    }

    // On the strand: curl is about to close a socket it opened (2).
    void forget(curl_socket_t fd)
    {
        auto found = watches_.find(fd);
        if (found == watches_.end())
            return;
        release(*found->second);
        watches_.erase(found);
    }

private:
    struct Watch {
        std::optional<asio::posix::stream_descriptor> descriptor;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
    };

    std::shared_ptr<Transfer> shared_from(Transfer& transfer)
    {
        auto found = transfers_.find(transfer.easy);
        return found == transfers_.end() ? nullptr : found->second;
    }

    static void release(Watch& watch)
    {
        if (watch.descriptor) {
            (void)watch.descriptor->release();
            watch.descriptor.reset();
        }
    }

    void finish(Transfer& transfer, std::optional<AppError> error,
                std::unordered_map<CURL*, std::shared_ptr<Transfer>>::iterator entry)
    {
        if (transfer.finished)
            return;
        // Keep the transfer alive through its own wake-up even when the table held the last reference.
        std::shared_ptr<Transfer> keep;
        if (entry != transfers_.end()) {
            keep = entry->second;
            transfers_.erase(entry);
        }
        if (transfer.easy != nullptr) {
            if (multi_ != nullptr)
                ::curl_multi_remove_handle(multi_, transfer.easy);
            ::curl_easy_cleanup(transfer.easy);
            transfer.easy = nullptr;
        }
        transfer.idle_timer.reset();
        transfer.total_timer.reset();
        transfer.head_timer.reset();
        {
            std::lock_guard lock(transfer.body_mutex);
            // A cancelled transfer hands out nothing more, not even what had arrived.
            if (error && error->kind() == AppErrorKind::Io && error->io_kind() == IoErrorKind::Interrupted)
                transfer.unread.clear();
            transfer.body_error = error;
            transfer.body_over = true;
        }
        transfer.error = std::move(error);
        transfer.finished = true;
        transfer.wake();
        transfer.wake_body();
    }

    // curl's socket callback (1): what curl wants to hear about a socket.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        auto& engine = *static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            engine.forget(fd);
            return 0;
        }
        auto& watch = engine.watches_[fd];
        if (!watch) {
            watch = std::make_shared<Watch>();
            boost::system::error_code ec;
            watch->descriptor.emplace(engine.io_);
            watch->descriptor->assign(fd, ec);
            if (ec) {
                engine.watches_.erase(fd);
                return -1;
            }
        }
        watch->wanted = what;
        engine.arm(fd, watch);
        return 0;
    }

    void arm(curl_socket_t fd, std::shared_ptr<Watch> const& watch)
    {
        if (!watch->descriptor)
            return;
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::bind_executor(strand_, [this, fd, watch](boost::system::error_code ec) {
                                              watch->reading = false;
                                              ready(fd, watch, ec, CURL_CSELECT_IN);
                                          }));
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                                          asio::bind_executor(strand_, [this, fd, watch](boost::system::error_code ec) {
                                              watch->writing = false;
                                              ready(fd, watch, ec, CURL_CSELECT_OUT);
                                          }));
        }
    }

    void ready(curl_socket_t fd, std::shared_ptr<Watch> const& watch, boost::system::error_code ec, int flag)
    {
        if (ec == asio::error::operation_aborted || !watch->descriptor || multi_ == nullptr)
            return;
        act(fd, ec ? CURL_CSELECT_ERR : flag);
        // Readiness is level-triggered for curl: watch again while curl still wants it.
        auto found = watches_.find(fd);
        if (found != watches_.end() && found->second == watch)
            arm(fd, watch);
    }

    // curl's timer callback (1): never act from inside it, only schedule. A later time than the
    // pending wait's is only noted (6).
    static int on_timer(CURLM*, long timeout_ms, void* user)
    {
        auto& engine = *static_cast<Engine*>(user);
        if (timeout_ms < 0) {
            engine.timer_wanted_.reset();
            return 0;
        }
        auto const wanted = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        engine.timer_wanted_ = wanted;
        if (!engine.timer_waiting_ || wanted < engine.timer_.expiry())
            engine.wait_timer(wanted);
        return 0;
    }

    void wait_timer(std::chrono::steady_clock::time_point when)
    {
        timer_waiting_ = true;
        timer_.expires_at(when); // a wait it replaces ends with operation_aborted
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec || multi_ == nullptr)
                return;
            timer_waiting_ = false;
            if (!timer_wanted_)
                return;
            if (std::chrono::steady_clock::now() < *timer_wanted_) {
                wait_timer(*timer_wanted_);
                return;
            }
            timer_wanted_.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int flags)
    {
        int running = 0;
        ::curl_multi_socket_action(multi_, fd, flags, &running);
        int queued = 0;
        while (CURLMsg* message = ::curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = transfers_.find(message->easy_handle);
            if (found == transfers_.end())
                continue;
            auto transfer = found->second;
            complete(*transfer, message->data.result);
        }
        pause_decoded();
    }

public:
    // On the strand, from the write callback: the decoded body pauses after this call (4).
    void want_pause(Transfer& transfer)
    {
        if (transfer.pause_wanted)
            return;
        transfer.pause_wanted = true;
        pauses_wanted_.push_back(transfer.easy);
    }

private:
    void pause_decoded()
    {
        auto wanted = std::exchange(pauses_wanted_, {});
        for (CURL* easy : wanted) {
            auto found = transfers_.find(easy);
            if (found == transfers_.end())
                continue;
            auto& transfer = *found->second;
            transfer.pause_wanted = false;
            {
                std::lock_guard lock(transfer.body_mutex);
                // A reader that caught up meanwhile found nothing to resume: no pause then.
                if (transfer.paused || transfer.unread.size() < unread_limit)
                    continue;
                transfer.paused = true;
            }
            if (auto code = ::curl_easy_pause(easy, CURLPAUSE_RECV); code != CURLE_OK)
                finish(transfer, error_from_curl(transfer, code));
        }
    }

    void complete(Transfer& transfer, CURLcode code)
    {
        if (!transfer.head_ready && transfer.easy != nullptr) {
            ::curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
            ::curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &transfer.http_version);
            if (code == CURLE_OK) {
                transfer.head_ready = true;
                transfer.head_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - transfer.started);
            }
        }
        // A refused piece makes the body incomplete whatever curl made of the refusal (7).
        if (code == CURLE_OK && !transfer.failure)
            finish(transfer, std::nullopt);
        else
            finish(transfer, error_from_curl(transfer, code));
    }

    static AppError error_from_curl(Transfer const& transfer, CURLcode code)
    {
        if (transfer.failure)
            return *transfer.failure;
        std::string text =
            transfer.detail[0] != '\0' ? std::string(transfer.detail) : std::string(::curl_easy_strerror(code));
        switch (code) {
        // The idle and total deadlines are this engine's own timers: curl times out only connecting.
        case CURLE_OPERATION_TIMEDOUT: return AppError::timeout(fmt::format("{}: {}", connect_timeout_text, text));
        case CURLE_ABORTED_BY_CALLBACK: return cancelled();
        case CURLE_PARTIAL_FILE: return AppError::io(IoErrorKind::UnexpectedEof, "transfer ended early: " + text);
        case CURLE_UNSUPPORTED_PROTOCOL: return AppError::invalid_input("URL scheme not allowed: " + text);
        case CURLE_URL_MALFORMAT: return AppError::invalid_input("malformed URL: " + text);
        default: return AppError::io(IoErrorKind::Other, text);
        }
    }

    asio::io_context& io_;
    Strand strand_;
    asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> timer_wanted_; // (6)
    bool timer_waiting_ = false;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
    std::vector<CURL*> pauses_wanted_; // (4)
};

asio::io_context::id Engine::id;

namespace {

// ---- curl's per-transfer callbacks (1) ---------------------------------------------------------

// Whether the final head announces an unencoded body longer than the cap (9). A chunked body's
// length is its chunks', and a head answer or a bodiless status has no body.
bool announces_over_cap(Transfer const& transfer)
{
    if (transfer.decoded || transfer.request.method == "HEAD" || transfer.status == 204 || transfer.status == 304)
        return false;
    bool over = false;
    for (auto const& [name, value] : transfer.headers) {
        if (equals_ignoring_ascii_case(name, "Transfer-Encoding") && ascii_lowercase(value).find("chunked") != std::string::npos)
            return false;
        if (equals_ignoring_ascii_case(name, "Content-Length"))
            over = over || length_value(value).value_or(0) > transfer.request.max_body_bytes;
    }
    return over;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer.engine->arm_idle(transfer);
    if (transfer.head_ready)
        return line.size(); // trailers
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();
        transfer.status = 0;
        return line.size();
    }
    if (trim(line).empty()) {
        ::curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
        ::curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &transfer.http_version);
        bool interim = transfer.status >= 100 && transfer.status <= 199;
        bool followed = transfer.request.redirects != Redirects::Refuse && transfer.status >= 300 &&
                        transfer.status <= 399;
        // curl follows a 3xx that names a Location; its body is skipped and the next head counts.
        if (followed)
            followed = std::any_of(transfer.headers.begin(), transfer.headers.end(), [](auto const& header) {
                return equals_ignoring_ascii_case(header.first, "Location");
            });
        if (!interim && !followed) {
            transfer.decoded = std::any_of(transfer.headers.begin(), transfer.headers.end(), [](auto const& header) {
                return equals_ignoring_ascii_case(header.first, "Content-Encoding") &&
                       !equals_ignoring_ascii_case(header.second, "identity");
            });
            transfer.head_ready = true;
            transfer.head_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - transfer.started);
            bool const refused = announces_over_cap(transfer); // (9)
            if (refused)
                transfer.failure = over_limit(transfer.request.max_body_bytes);
            transfer.wake();
            if (refused)
                return 0; // the head stands; its body fails with the refusal
        }
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (!transfer.head_ready) {
        transfer.head_ready = true;
        transfer.head_elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - transfer.started);
    }
    if (transfer.received + bytes > transfer.request.max_body_bytes) {
        transfer.failure = over_limit(transfer.request.max_body_bytes);
        return 0;
    }
    {
        std::lock_guard lock(transfer.body_mutex);
        if (transfer.unread.size() >= unread_limit) {
            if (transfer.decoded) {
                transfer.engine->want_pause(transfer); // (4)
            } else {
                // (4) curl hands the same bytes again once resumed.
                transfer.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        // No room is reserved ahead: a fresh block of the whole limit for every piece costs
        // more in page faults than the string's own doubling costs in copies.
        transfer.unread.append(data, bytes);
    }
    transfer.received += bytes;
    transfer.engine->arm_idle(transfer);
    transfer.wake();
    transfer.wake_body();
    return bytes;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t room = size * count;
    if (transfer.upload_pending.empty() && !transfer.upload_done) {
        auto piece = transfer.request.body_source();
        if (!piece) {
            transfer.failure = std::move(piece).error();
            return CURL_READFUNC_ABORT;
        }
        transfer.upload_done = piece->empty();
        transfer.upload_pending = std::move(*piece);
        transfer.upload_sent = 0;
    }
    // A piece is handed on from where the last call stopped, not cut from its front each time.
    std::size_t taken = std::min(room, transfer.upload_pending.size() - transfer.upload_sent);
    std::copy_n(transfer.upload_pending.data() + transfer.upload_sent, taken, buffer);
    transfer.upload_sent += taken;
    if (transfer.upload_sent == transfer.upload_pending.size()) {
        transfer.upload_pending.clear();
        transfer.upload_sent = 0;
    }
    transfer.engine->arm_idle(transfer);
    return taken;
}

// The connection is ready and the request is about to go out: from here on the idle deadline
// applies; before it, the connect deadline.
int on_connected(void* user, char*, char*, int, int)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.may_resend) {
        long redirects = 0;
        ::curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        if (transfer.sent && redirects == transfer.redirects_at_send) {
            // (8) curl's own text for an answer that never came, unless it noted a cause.
            std::string text = transfer.detail[0] != '\0' ? std::string(transfer.detail) : "Empty reply from server";
            transfer.failure = AppError::io(IoErrorKind::Other, std::move(text));
            return CURL_PREREQFUNC_ABORT;
        }
        transfer.sent = true;
        transfer.redirects_at_send = redirects;
    }
    transfer.engine->arm_idle(transfer);
    return CURL_PREREQFUNC_OK;
}

// RFC 9110 9.2.2: these methods may be sent again without asking; every other one, POST and
// PATCH and any extension method among them, may not.
bool is_idempotent(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

int on_close_socket(void* user, curl_socket_t fd)
{
    static_cast<Engine*>(user)->forget(fd); // (2)
    return ::close(fd);
}

Result<std::shared_ptr<Transfer>> prepare(Engine& engine, StreamRequest request)
{
    bool https = starts_with_scheme(request.url, "https");
    bool http = starts_with_scheme(request.url, "http");
    if (!https && !(http && request.schemes == Schemes::HttpOrHttps))
        return std::unexpected(AppError::invalid_input("URL scheme not allowed"));
    if (request.cancel.stop_requested())
        return std::unexpected(cancelled());
    // curl sends each header as given: a line end inside one would send a header line of its own.
    for (auto const& header : request.headers)
        if (!is_header_text(header))
            return std::unexpected(AppError::invalid_input("invalid header value: a control character"));

    auto transfer = std::make_shared<Transfer>();
    transfer->engine = &engine;
    transfer->request = std::move(request);
    auto& wanted = transfer->request;
    transfer->may_resend = is_idempotent(wanted.method);
    transfer->easy = ::curl_easy_init();
    if (transfer->easy == nullptr)
        return std::unexpected(AppError::internal("cannot create an HTTP transfer"));

    bool sends_body = wanted.body.has_value() || static_cast<bool>(wanted.body_source) ||
                      (wanted.method != "GET" && wanted.method != "HEAD");
    std::vector<std::string> header_lines = wanted.headers;
    if (sends_body && !has_header(header_lines, "Content-Type"))
        header_lines.emplace_back("Content-Type:"); // no made-up form type for a bare POST
    if (sends_body)
        header_lines.emplace_back("Expect:"); // no 100-continue round trip
    if (wanted.body_source && !has_header(header_lines, "Content-Length"))
        header_lines.emplace_back("Transfer-Encoding: chunked");
    for (auto const& header : header_lines) {
        curl_slist* extended = ::curl_slist_append(transfer->header_list, header.c_str());
        if (extended == nullptr)
            return std::unexpected(AppError::internal("cannot build request headers"));
        transfer->header_list = extended;
    }

    CURL* easy = transfer->easy;
    Transfer* self = transfer.get();
    char const* protocols = wanted.schemes == Schemes::HttpsOnly ? "https" : "http,https";
    ::curl_easy_setopt(easy, CURLOPT_URL, wanted.url.c_str());
    ::curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    ::curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                       wanted.redirects == Redirects::FollowToHttps ? "https" : protocols);
    if (wanted.redirects != Redirects::Refuse) {
        ::curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        ::curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    }
    ::curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    ::curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    ::curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, self->detail);
    ::curl_easy_setopt(easy, CURLOPT_PRIVATE, self);
    if (wanted.connect_timeout.count() > 0)
        ::curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(wanted.connect_timeout.count()));
    ::curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    ::curl_easy_setopt(easy, CURLOPT_WRITEDATA, self);
    ::curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    ::curl_easy_setopt(easy, CURLOPT_HEADERDATA, self);
    ::curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    ::curl_easy_setopt(easy, CURLOPT_PREREQDATA, self);
    ::curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    ::curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &engine);
    // A proxy's answer to CONNECT opens the tunnel; it is not the answer to the request.
    ::curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (wanted.direct)
        ::curl_easy_setopt(easy, CURLOPT_PROXY, ""); // an empty proxy also overrides the environment's
    else if (wanted.proxy)
        ::curl_easy_setopt(easy, CURLOPT_PROXY, wanted.proxy->c_str());
    if (wanted.pin) {
        std::string entry = fmt::format("{}:{}:", wanted.pin->host, wanted.pin->port);
        for (std::size_t i = 0; i < wanted.pin->addresses.size(); ++i) {
            auto const& address = wanted.pin->addresses[i];
            if (i > 0)
                entry += ',';
            entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
        }
        transfer->resolve_list = ::curl_slist_append(nullptr, entry.c_str());
        if (transfer->resolve_list == nullptr)
            return std::unexpected(AppError::internal("cannot build the pinned addresses"));
        ::curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolve_list);
    }
    if (wanted.trusted_roots) {
        curl_blob roots{wanted.trusted_roots->data(), wanted.trusted_roots->size(), CURL_BLOB_COPY};
        ::curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
        ::curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    }
    if (transfer->header_list != nullptr)
        ::curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    if (wanted.body_source) {
        ::curl_easy_setopt(easy, CURLOPT_POST, 1L);
        ::curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_upload);
        ::curl_easy_setopt(easy, CURLOPT_READDATA, self);
    } else if (sends_body) {
        std::string const& body = wanted.body ? *wanted.body : (wanted.body = std::string(), *wanted.body);
        ::curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        ::curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    }
    if (wanted.method == "HEAD")
        ::curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (wanted.method != "GET" || sends_body)
        ::curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, wanted.method.c_str());
    return transfer;
}

// Completes an await on the transfer's strand once probe has an answer; until then the probe is
// retried at every change of the transfer.
template <class R>
using Probe = std::function<std::optional<R>(Transfer&)>;

// (10) The handler's cancellation slot, when it has one, cancels the transfer.
template <class Handler>
void cancel_on_slot(Handler const& handler, std::shared_ptr<Transfer> const& transfer)
{
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
        slot.assign([weak = std::weak_ptr(transfer)](asio::cancellation_type type) {
            auto alive = weak.lock();
            if (alive && type != asio::cancellation_type::none)
                alive->engine->cancel(alive);
        });
}

// Completes the handler on its own executor, its cancellation slot let go first (10).
template <class Handler, class Value>
void complete_on_own_executor(Handler handler, Value value)
{
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
            slot.clear();
        std::move(handler)(std::move(value));
    });
}

template <class R>
asio::awaitable<R> await_transfer(std::shared_ptr<Transfer> transfer, Probe<R> probe)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [](auto handler, std::shared_ptr<Transfer> transfer, Probe<R> probe) {
            cancel_on_slot(handler, transfer);
            auto& strand = transfer->engine->strand();
            asio::dispatch(strand, [transfer, probe = std::move(probe), handler = std::move(handler)]() mutable {
                auto attempt = [raw = transfer.get(), probe = std::move(probe),
                                handler = std::move(handler)]() mutable -> bool {
                    auto answer = probe(*raw);
                    if (!answer)
                        return false;
                    complete_on_own_executor(std::move(handler), std::move(*answer));
                    return true;
                };
                if (!attempt())
                    transfer->waiter = std::move(attempt);
            });
        },
        asio::use_awaitable, std::move(transfer), std::move(probe));
}

using Piece = Result<std::optional<std::string>>;

// What a reader takes under the body's lock: the piece, if any, and whether taking it lets a
// paused transfer go on (4).
struct TakenPiece {
    std::optional<Piece> piece;
    bool resume = false;
};

TakenPiece take_piece(Transfer& transfer)
{
    auto piece = transfer.take_body();
    bool const resume = piece && *piece && **piece && transfer.paused;
    return {std::move(piece), resume};
}

void resume_on_strand(std::shared_ptr<Transfer> const& transfer)
{
    asio::dispatch(transfer->engine->strand(), [transfer] { transfer->engine->resume(*transfer); });
}

} // namespace

// ---- The stream ----------------------------------------------------------------------------------

ResponseStream::ResponseStream(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept
{
    if (this != &other) {
        cancel();
        transfer_ = std::move(other.transfer_);
        held_ = std::move(other.held_);
        held_given_ = std::exchange(other.held_given_, 0);
    }
    return *this;
}
ResponseStream::~ResponseStream() { cancel(); }

long ResponseStream::status() const { return transfer_->status; }
std::chrono::milliseconds ResponseStream::head_elapsed() const { return transfer_->head_elapsed; }

std::string ResponseStream::http_version() const
{
    switch (transfer_->http_version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/?";
    }
}

std::optional<std::string> ResponseStream::header(std::string_view name) const
{
    for (auto const& [key, value] : transfer_->headers)
        if (equals_ignoring_ascii_case(key, name))
            return value;
    return std::nullopt;
}

bool ResponseStream::decoded() const { return transfer_->decoded; }

void ResponseStream::cancel()
{
    if (transfer_ && !transfer_->finished)
        transfer_->engine->cancel(transfer_);
}

asio::awaitable<Piece> ResponseStream::next()
{
    // (5) What is already there is taken here, without the strand.
    TakenPiece taken;
    {
        std::lock_guard lock(transfer_->body_mutex);
        taken = take_piece(*transfer_);
    }
    if (taken.piece) {
        if (taken.resume)
            resume_on_strand(transfer_);
        co_return std::move(*taken.piece);
    }
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(Piece)>(
        [](auto handler, std::shared_ptr<Transfer> transfer) {
            cancel_on_slot(handler, transfer);
            auto complete = [handler = std::move(handler)](Piece piece) mutable {
                complete_on_own_executor(std::move(handler), std::move(piece));
            };
            TakenPiece taken;
            {
                std::lock_guard lock(transfer->body_mutex);
                taken = take_piece(*transfer);
                if (!taken.piece) {
                    transfer->body_waiter = std::move(complete);
                    return;
                }
            }
            if (taken.resume)
                resume_on_strand(transfer);
            complete(std::move(*taken.piece));
        },
        asio::use_awaitable, transfer_);
    auto piece = co_await std::move(waiting);
    co_return piece;
}

asio::awaitable<Result<std::optional<std::string_view>>> ResponseStream::next_view(std::size_t most)
{
    if (held_given_ == held_.size() && held_.capacity() > 0) {
        held_.clear();
        held_given_ = 0;
        std::lock_guard lock(transfer_->body_mutex);
        if (transfer_->spare.capacity() < held_.capacity())
            transfer_->spare.swap(held_);
    }
    if (held_given_ == held_.size()) {
        auto piece = co_await next();
        if (!piece)
            co_return std::unexpected(std::move(piece).error());
        if (!*piece)
            co_return std::optional<std::string_view>();
        held_ = std::move(**piece);
    }
    auto const slice = std::string_view(held_).substr(held_given_, std::max<std::size_t>(most, 1));
    held_given_ += slice.size();
    co_return std::optional<std::string_view>(slice);
}

asio::awaitable<Result<ResponseStream>> open_on(asio::io_context& io, StreamRequest request)
{
    auto& engine = asio::use_service<Engine>(io);
    auto prepared = prepare(engine, std::move(request));
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    std::shared_ptr<Transfer> transfer = std::move(*prepared);
    if (transfer->request.cancel.stop_possible()) {
        std::function<void()> stop = [&engine, weak = std::weak_ptr(transfer)] {
            if (auto alive = weak.lock())
                engine.cancel(alive);
        };
        transfer->on_stop.emplace(transfer->request.cancel, std::move(stop));
    }
    asio::dispatch(engine.strand(), [&engine, transfer] { engine.start(transfer); });

    ResponseStream stream(transfer);
    Probe<Result<void>> head = [](Transfer& t) -> std::optional<Result<void>> {
        if (t.head_ready)
            return Result<void>();
        if (t.finished)
            return Result<void>(std::unexpected(t.error ? *t.error : AppError::io(IoErrorKind::UnexpectedEof,
                                                                                  "transfer ended without an answer")));
        return std::nullopt;
    };
    auto waiting = await_transfer<Result<void>>(transfer, std::move(head));
    auto arrived = co_await std::move(waiting);
    if (!arrived)
        co_return std::unexpected(std::move(arrived).error());
    co_return std::move(stream);
}

asio::awaitable<Result<ResponseStream>> open(Runtime& runtime, StreamRequest request)
{
    return open_on(runtime.io(), std::move(request));
}

// ---- Whole bodies ------------------------------------------------------------------------------

namespace {

// What both whole-body forms carry over as they are.
template <class Whole>
StreamRequest common_fields(Whole const& request)
{
    StreamRequest stream;
    stream.url = request.url;
    stream.headers = request.headers;
    stream.schemes = request.schemes;
    stream.redirects = request.redirects;
    stream.total_timeout = request.total_timeout;
    stream.max_body_bytes = request.max_body_bytes;
    stream.proxy = request.proxy;
    stream.cancel = request.cancel;
    return stream;
}

// send's one time-out bounds connecting as well; it has no idle deadline.
StreamRequest stream_request(Request const& request)
{
    auto stream = common_fields(request);
    stream.method = request.method;
    stream.body = request.body;
    stream.connect_timeout = request.total_timeout;
    stream.idle_timeout = std::chrono::milliseconds(0);
    stream.direct = request.direct;
    stream.pin = request.pin;
    return stream;
}

StreamRequest stream_request(GetRequest const& request)
{
    auto stream = common_fields(request);
    stream.connect_timeout = request.connect_timeout;
    stream.idle_timeout = request.stall_timeout;
    return stream;
}

asio::awaitable<Result<Exchange>> send_on(asio::io_context& io, Request request)
{
    auto opening = open_on(io, stream_request(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    Exchange exchange;
    exchange.status = opened->status();
    exchange.head_elapsed = opened->head_elapsed();
    while (true) {
        auto piece = co_await opened->next();
        if (!piece) {
            exchange.body_error = std::move(piece).error();
            break;
        }
        if (!*piece)
            break;
        exchange.body.append(**piece);
    }
    co_return exchange;
}

// What get does with its answer: its head once it is in, then each piece of its body in order.
struct BodyReader {
    std::function<void(ResponseStream const&)> head;
    std::function<Result<void>(std::string&&)> piece;
};

// The body of a successful answer piece by piece; a final status of 400 or above fails.
asio::awaitable<Result<ResponseHead>> read_successful_on(asio::io_context& io, GetRequest request, BodyReader const& reader)
{
    auto opening = open_on(io, stream_request(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    ResponseHead head{opened->status()};
    if (head.status >= 400)
        co_return std::unexpected(AppError::other(fmt::format("HTTP status {}", head.status)));
    if (reader.head)
        reader.head(*opened);
    while (true) {
        auto piece = co_await opened->next();
        if (!piece)
            co_return std::unexpected(std::move(piece).error());
        if (!*piece)
            co_return head;
        auto taken = reader.piece(std::move(**piece));
        if (!taken)
            co_return std::unexpected(std::move(taken).error());
    }
}

asio::awaitable<Result<ResponseHead>> get_streaming_on(asio::io_context& io, GetRequest request, BodySink const& sink)
{
    BodyReader reader{nullptr, [&sink](std::string&& piece) {
                          return sink(std::span(reinterpret_cast<std::uint8_t const*>(piece.data()), piece.size()));
                      }};
    auto reading = read_successful_on(io, std::move(request), reader);
    co_return co_await std::move(reading);
}

// The announced length of a body, when the head gives one.
std::optional<std::uint64_t> content_length(ResponseStream const& stream)
{
    auto text = stream.header("Content-Length");
    if (!text)
        return std::nullopt;
    return length_value(*text);
}

asio::awaitable<Result<Response>> get_on(asio::io_context& io, GetRequest request)
{
    Response response;
    auto const limit = request.max_body_bytes;
    BodyReader reader{
        // Room for the announced body at once (never beyond the cap): growing a body of megabytes
        // by doubling copies it several times.
        [&response, limit](ResponseStream const& stream) {
            if (auto length = content_length(stream))
                response.body.reserve(static_cast<std::size_t>(std::min(*length, limit)));
        },
        [&response](std::string&& piece) -> Result<void> {
            if (response.body.empty() && piece.size() >= response.body.capacity())
                response.body = std::move(piece);
            else
                response.body.append(piece);
            return {};
        },
    };
    auto reading = read_successful_on(io, std::move(request), reader);
    auto head = co_await std::move(reading);
    if (!head)
        co_return std::unexpected(std::move(head).error());
    response.status = head->status;
    co_return response;
}

// The blocking forms: one private io_context driven on the calling thread until the answer is in.
template <class R>
R drive(asio::io_context& io, asio::awaitable<R> work)
{
    std::optional<R> out;
    asio::co_spawn(io, std::move(work), [&out](std::exception_ptr thrown, R result) {
        if (thrown)
            out.emplace(std::unexpected(AppError::internal("HTTP transfer threw")));
        else
            out.emplace(std::move(result));
    });
    while (!out && io.run_one() > 0) {
    }
    if (!out)
        return std::unexpected(AppError::internal("HTTP transfer abandoned"));
    return std::move(*out);
}

} // namespace

asio::awaitable<Result<Exchange>> send(Runtime& runtime, Request request)
{
    return send_on(runtime.io(), std::move(request));
}

asio::awaitable<Result<Response>> get(Runtime& runtime, GetRequest request)
{
    return get_on(runtime.io(), std::move(request));
}

Result<Exchange> send(Request const& request)
{
    asio::io_context io(1);
    return drive(io, send_on(io, request));
}

Result<Response> get(GetRequest const& request)
{
    asio::io_context io(1);
    return drive(io, get_on(io, request));
}

Result<ResponseHead> get_streaming(GetRequest const& request, BodySink const& sink)
{
    asio::io_context io(1);
    return drive(io, get_streaming_on(io, request, sink));
}

// ---- Server-Sent Events ------------------------------------------------------------------------

asio::awaitable<Result<std::optional<SseEvent>>> SseReader::next()
{
    while (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
        if (parser_.failure())
            co_return std::unexpected(AppError::invalid_input(parser_.failure()->text));
        if (ended_)
            co_return std::optional<SseEvent>();
        auto piece = co_await stream_.next();
        if (!piece)
            co_return std::unexpected(std::move(piece).error());
        if (*piece) {
            parser_.feed(**piece, ready_);
        } else {
            parser_.finish(ready_);
            ended_ = true;
        }
        // Events completed before the refusal are still handed out, in order.
    }
    co_return std::move(ready_[taken_++]);
}

std::string status_line(long status)
{
    namespace beast_http = boost::beast::http;
    auto code = static_cast<unsigned>(std::clamp<long>(status, 0, 999));
    auto known = beast_http::int_to_status(code);
    std::string phrase = known == beast_http::status::unknown ? std::string("<unknown status code>")
                                                              : std::string(beast_http::obsolete_reason(known));
    return std::to_string(status) + " " + phrase;
}

asio::awaitable<Result<std::string>> read_body(ResponseStream& stream)
{
    std::string body;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece)
            co_return std::unexpected(std::move(piece).error());
        if (!*piece)
            co_return body;
        body.append(**piece);
    }
}

GetRequest repository_tarball_request(std::string_view api_base, std::string_view repository, std::string_view commit,
                                      std::string_view user_agent, std::chrono::milliseconds time_limit,
                                      std::uint64_t max_bytes)
{
    GetRequest request;
    request.url = std::string(api_base) + "/repos/" + std::string(repository) + "/tarball/" + std::string(commit);
    request.headers = {"User-Agent: " + std::string(user_agent)};
    request.schemes = Schemes::HttpOrHttps;
    request.redirects = Redirects::FollowToHttps;
    request.connect_timeout = time_limit;
    request.total_timeout = time_limit;
    request.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(time_limit);
    request.max_body_bytes = max_bytes;
    return request;
}

} // namespace tarvex::http
