// The asynchronous HTTP client against local servers that stall, dribble, stream and proxy:
// each deadline, cancellation in the middle of a body, the size limit, whole bodies however they
// are delimited, a forward proxy, redirects only on request, a streamed request body, a slow
// reader, and 200 concurrent event streams that leave the blocking pool free.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/http_async.hpp"
#include "core/loopback_server.hpp"
#include "core/scripted_server.hpp"
#include "core/text.hpp"
#include "core/tls_peers.hpp"
#include "support/eventually.hpp"

namespace tarvex::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::pause_for;
using testing::read_head;
using testing::ScriptedServer;
using testing::write_text;

// Spawns the coroutine on the runtime's own threads and blocks the calling thread until its result
// is set, which lets a plain test body drive asynchronous code. It must be called from outside
// those threads, since a blocked one could not help the coroutine along. T needs a default
// constructor, because asio passes a default value beside an exception.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    std::promise<T> done;
    asio::co_spawn(runtime.io(), std::move(task), [&](std::exception_ptr thrown, T value) {
        if (thrown)
            std::rethrow_exception(thrown);
        done.set_value(std::move(value));
    });
    // Waiting here also keeps the promise alive for the completion handler, which captures it by
    // reference.
    return done.get_future().get();
}

// The whole body, or the error that ended it.
asio::awaitable<Result<std::string>> read_all(ResponseStream& stream)
{
    std::string body;
    while (true) {
        // A read has three outcomes, told apart in this order: an error, a good result holding no
        // piece, which marks the end of the body, and a piece to append. An error after some
        // pieces discards what was gathered.
        auto piece = co_await stream.next();
        if (!piece)
            co_return std::unexpected(std::move(piece).error());
        if (!*piece)
            co_return body;
        body += **piece;
    }
}

// Opens the transfer and reads it to its end. A failure before the head and one in the middle of
// the body come back through the same Result, so a test can examine the error without knowing how
// far the transfer got.
asio::awaitable<Result<std::string>> fetch(Runtime& runtime, StreamRequest request)
{
    auto opening = open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    // The reading coroutine holds only a reference to the stream, so the opened stream has to stay
    // in this frame until the read is over.
    auto reading = read_all(*opened);
    co_return co_await std::move(reading);
}

// The head gives neither a length nor chunked coding, so by HTTP/1.1 the body lasts until the
// connection closes. A script that goes quiet after it therefore leaves the client waiting for
// more, not looking at a finished body.
constexpr std::string_view open_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The body has begun and its first piece is "first", but the connection stays open without another
// byte. The client is left waiting between two pieces, with the head already behind it.
asio::awaitable<void> head_then_stall(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    (void)co_await write_text(socket, std::string(open_head) + "first");
    co_await testing::until_closed(socket);
}

// The request is read before the silence, so connecting and sending have both succeeded and what
// the client waits for is the head.
asio::awaitable<void> stall_before_head(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    co_await testing::until_closed(socket);
}

// Sends one byte every 30 ms, 200 times, so some 6 s of steady progress. No gap comes near a 300
// ms idle limit, which leaves a limit on the whole transfer as the one that can end it. A failed
// write means the client has gone, and the script stops.
asio::awaitable<void> dribble(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    if (!co_await write_text(socket, std::string(open_head)))
        co_return;
    for (int i = 0; i < 200; ++i) {
        co_await pause_for(socket, 30ms);
        if (!co_await write_text(socket, "."))
            co_return;
    }
}

// A listener whose backlog is full: new connections are never completed.
class FullBacklog {
public:
    // Builds a port that answers no further handshake: nothing here accepts, the backlog asked for
    // is 0, and four connections of its own take what little room the kernel still grants. A
    // client that connects afterwards waits until its own limit.
    FullBacklog()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        // The port was left at zero for the bind, so the kernel picked one. Reading the address
        // back gives the number for the URL and also the address the fillers connect to below.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because connections beyond the room in the queue do not complete, and
            // a blocking connect would hang the constructor on them.
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open for the lifetime of the object and closed in the destructor together with
            // the listener.
            fillers_.push_back(filler);
        }
    }
    ~FullBacklog()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Sets up four servers that each let a different limit run out first, and checks that the error
// names that limit and no other.
TEST(HttpClientTest, EachDeadlineIsReportedAsItself)
{
    Runtime runtime(2, 2);
    FullBacklog backlog;
    ScriptedServer stalled_body(head_then_stall);
    ScriptedServer stalled_head(stall_before_head);
    ScriptedServer dribbling(dribble);

    struct Case {
        std::string name;
        std::string url;
        Deadline expected;
    };
    // With connect and idle at 300 ms and total at 900 ms, the two silent servers reach the idle
    // limit long before the total, while the dribbling one resets it every 30 ms and runs into the
    // total. Connect and idle are equal on purpose of the check: the full backlog must be reported
    // by phase, not by duration.
    std::vector<Case> cases = {
        {"connect", backlog.url(), Deadline::Connect},
        {"idle before the head", stalled_head.url(), Deadline::Idle},
        {"idle in the body", stalled_body.url(), Deadline::Idle},
        {"total while bytes still move", dribbling.url(), Deadline::Total},
    };
    for (auto const& c : cases) {
        StreamRequest request;
        request.url = c.url;
        request.connect_timeout = 300ms;
        request.idle_timeout = 300ms;
        request.total_timeout = 900ms;
        auto started = std::chrono::steady_clock::now();
        auto result = run(runtime, fetch(runtime, request));
        // The longest limit is 900 ms, so the bound below leaves room for a slow machine while
        // still catching a limit that is noticed late.
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(missed_deadline(result.error()), c.expected) << c.name << ": " << result.error().message();
        EXPECT_LT(elapsed, tarvex::test::time_net(2s)) << c.name;
    }
    // A time-out that did not come from one of the transfer's deadlines names none, so callers can
    // tell the two apart.
    EXPECT_EQ(missed_deadline(AppError::timeout("something else")), std::nullopt);
}

// Counts the connections on which the endless script has stopped. It is atomic because the script
// and the test read and write it from different threads, and the test resets it before use.
std::atomic<int> endless_ended{0};

// Writes until the client goes away.
asio::awaitable<void> endless(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    if (co_await write_text(socket, std::string(open_head))) {
        // Sent over and over in 16 KiB blocks. The loop below has no other exit than a failed
        // write, so it ends when the client closes the connection.
        std::string block(16 << 10, 'x');
        while (co_await write_text(socket, block)) {
        }
    }
    // Reached whether the head or a later block failed to go out, so each connection adds exactly
    // one.
    ++endless_ended;
}

// Cancels an endless body twice, once by the request's stop token and once by the stream's own
// cancel, and expects the same Interrupted error from both. The server's count then shows that the
// connections were really closed.
TEST(HttpClientTest, CancellingInTheMiddleOfABodyFreesTheTransferAtOnce)
{
    endless_ended = 0;
    Runtime runtime(2, 2);
    ScriptedServer server(endless);
    for (bool through_token : {false, true}) {
        std::stop_source stop;
        StreamRequest request;
        request.url = server.url();
        // A cap of 2 to the power 40 bytes keeps the size limit out of the way, so that the
        // cancellation is what ends the transfer.
        request.max_body_bytes = std::uint64_t(1) << 40;
        request.cancel = stop.get_token();
        // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps its
        // parameters in its frame, but captures live in the closure object and die with it.
        auto outcome = run(runtime, [](Runtime& rt, StreamRequest req, std::stop_source& source,
                                       bool token) -> asio::awaitable<Result<std::optional<std::string>>> {
            auto opening = open(rt, std::move(req));
            auto opened = co_await std::move(opening);
            EXPECT_TRUE(opened);
            if (!opened)
                co_return std::unexpected(opened.error());
            // One piece is read first, which proves that the body is flowing when the cancellation
            // comes.
            auto first = co_await opened->next();
            EXPECT_TRUE(first && *first && !(*first)->empty());
            if (token)
                source.request_stop();
            else
                opened->cancel();
            // The server is still writing, so there may be data on its way. The read right after
            // the cancellation must report it nevertheless.
            co_return co_await opened->next();
        }(runtime, request, stop, through_token));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().io_kind(), IoErrorKind::Interrupted);
    }
    // The connections were closed, not left to the server's patience.
    tarvex::testing::eventually([] { return endless_ended.load() >= 2; });
    // The server learns of a close only when one of its writes fails, hence the wait above. The
    // exact count then rules out extra connections as well as missing ones: one for each pass of
    // the loop.
    EXPECT_EQ(endless_ended.load(), 2);
}

// Announces 5000 bytes and sends them all, so a cap of 1000 can be applied from the length alone.
asio::awaitable<void> announced_large(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'));
}

// A body announced over the cap whose bytes never come: only a refusal at the head ends it soon.
asio::awaitable<void> announced_then_silent(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    bool const written = co_await write_text(socket, std::move(head));
    if (written)
        co_await testing::until_closed(socket);
}

// Without a length the head gives no warning. The client can notice the cap only by counting the
// bytes as they arrive.
asio::awaitable<void> unannounced_large(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'a'));
}

// Deflates zeros in the gzip format, a mebibyte at a time, and writes each piece as it comes:
// a few KiB on the wire inflate to the whole of `inflated` (without end when it is zero). A whole
// body is followed by silence on an open connection, so only the client can end the exchange.
asio::awaitable<void> gzip_zeros(tcp::socket& socket, std::size_t inflated, std::atomic<int>& ended)
{
    (void)co_await read_head(socket);
    // The head is named first: g++ 12 destroys a temporary inside a co_await condition twice.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n";
    bool const opened = co_await write_text(socket, std::move(head));
    if (opened) {
        // Zero-initialising the struct leaves its allocator fields null, which tells zlib to use
        // its own. In the call below, adding 16 to the window bits of 15 selects the gzip wrapper
        // instead of the zlib one.
        z_stream zip{};
        ::deflateInit2(&zip, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
        std::string const zeros(1 << 20, '\0');
        std::string out(64 << 10, '\0');
        bool written = true;
        // Each round takes in one MiB. For 64 MiB there are 64 rounds; for zero the length test is
        // skipped and only a failed write ends the loop.
        for (std::size_t sent = 0; written && (inflated == 0 || sent < inflated); sent += zeros.size()) {
            // True in the round that reaches the full size, so for 64 MiB the one that starts at
            // 63 MiB. It finishes the stream with the gzip trailer. Earlier rounds use a sync
            // flush instead, which pushes out everything taken in so far so that the client can
            // decode it at once. An endless body has no last round.
            bool const last = inflated != 0 && sent + zeros.size() >= inflated;
            zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            zip.avail_in = static_cast<uInt>(zeros.size());
            std::string piece;
            // A full output buffer means zlib may hold more, so the call is repeated until it
            // leaves room. Stopping earlier would lose compressed bytes and corrupt the stream for
            // the client.
            do {
                zip.next_out = reinterpret_cast<Bytef*>(out.data());
                zip.avail_out = static_cast<uInt>(out.size());
                ::deflate(&zip, last ? Z_FINISH : Z_SYNC_FLUSH);
                // The buffer's size less the room left is what this call produced. Only that part
                // is taken, as the rest holds old bytes.
                piece.append(out.data(), out.size() - zip.avail_out);
            } while (zip.avail_out == 0);
            written = co_await write_text(socket, std::move(piece));
        }
        ::deflateEnd(&zip);
        if (written)
            co_await testing::until_closed(socket);
    }
    // Counted on every way out, after a failed write as well as after a held connection that the
    // client closed, so the number tells how many exchanges are over.
    ++ended;
}

// Shared by the finite and the endless gzip scripts, and reset by the test that counts them.
std::atomic<int> gzip_ended{0};

// Four MiB of one letter without a length, then silence on the open connection.
asio::awaitable<void> unannounced_held(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4 << 20, 'z');
    // The whole 4 MiB may not go out if the client refuses the body part way. Only a completed
    // write is followed by the silent wait, as a failed one means the connection is already lost.
    bool const written = co_await write_text(socket, std::move(answer));
    if (written)
        co_await testing::until_closed(socket);
}

// A reader that lets the unread data pile up before it reads at all: the transfer pauses, and the
// rest of what curl had received is handed over as it resumes.
asio::awaitable<Result<std::string>> read_after_a_while(Runtime& runtime, StreamRequest request)
{
    auto opening = open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(opened.error());
    // Opening has already returned, so the head is in and the body streams into the client's
    // buffer while nobody reads. 300 ms gives a local server time to fill it.
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    auto reading = read_all(*opened);
    co_return co_await std::move(reading);
}

// 64 MiB of zeros in some 64 KiB.
asio::awaitable<void> gzip_large(tcp::socket& socket) { co_await gzip_zeros(socket, 64 << 20, gzip_ended); }
// Zeros without end.
asio::awaitable<void> gzip_endless(tcp::socket& socket) { co_await gzip_zeros(socket, 0, gzip_ended); }

// Puts each oversized answer to three clients, the collected exchange, the blocking form and a
// slow stream reader, and expects a validation error from all three, well before any deadline
// could fire.
TEST(HttpClientTest, ABodyOverTheLimitFailsAsValidationWithItsHeadKept)
{
    gzip_ended = 0;
    Runtime runtime(2, 2);
    struct Case {
        std::string name;
        // A plain function pointer, which is why the gzip scripts have wrappers with their sizes
        // fixed and a counter outside the test.
        asio::awaitable<void> (*script)(tcp::socket&);
        std::uint64_t cap;
    };
    // The cap counts the body as it is handed over, after any content coding is undone. A cap
    // beyond the reader's buffer lets the transfer pause on the way to it; the uneven cap falls
    // inside what a resumption hands over.
    std::vector<Case> cases = {
        {"announced", announced_large, 1000},
        {"announced and held back", announced_then_silent, 1000},
        {"unannounced", unannounced_large, 1000},
        {"unannounced past a pause", unannounced_held, (512 << 10) + 40000},
        {"gzip", gzip_large, 1000},
        {"gzip past pauses", gzip_large, 4 << 20},
        {"gzip without end", gzip_endless, 4 << 20},
    };
    int encoded = 0;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (auto const& c : cases) {
        // Each server is asked three times in a pass, so a gzip case adds three finished
        // exchanges. The three gzip rows make nine in all.
        encoded += c.name.starts_with("gzip") ? 3 : 0;
        // The servers are kept until the test ends, because the closings are awaited only after
        // the loop and their scripts may still be running then.
        auto const& server = *servers.emplace_back(std::make_unique<ScriptedServer>(c.script));
        Request request;
        request.url = server.url();
        request.max_body_bytes = c.cap;
        // Far above the 3 s allowed below, so an exchange that merely ran into its deadline would
        // fail the test on time as well as on the kind of error.
        request.total_timeout = 10s;
        auto started = std::chrono::steady_clock::now();
        auto sending = send(runtime, request);
        auto exchange = run(runtime, std::move(sending));
        ASSERT_TRUE(exchange) << c.name;
        EXPECT_EQ(exchange->status, 200) << c.name;
        // The collected form succeeds as an exchange because a head arrived, and carries the
        // body's failure beside the status. The blocking form further down has no such place and
        // fails as a whole.
        ASSERT_TRUE(exchange->body_error) << c.name;
        EXPECT_EQ(exchange->body_error->kind(), AppErrorKind::Validation) << c.name << ": " << exchange->body_error->message();
        // What was gathered before the failure may be kept, but not a byte beyond the cap.
        EXPECT_LE(exchange->body.size(), c.cap) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s)) << c.name;

        // The blocking form says the same.
        GetRequest get_request;
        get_request.url = server.url();
        get_request.schemes = Schemes::HttpOrHttps;
        get_request.max_body_bytes = c.cap;
        get_request.total_timeout = 10s;
        started = std::chrono::steady_clock::now();
        auto got = get(get_request);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), AppErrorKind::Validation) << c.name << ": " << got.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s)) << c.name;

        StreamRequest slow;
        slow.url = server.url();
        slow.max_body_bytes = c.cap;
        slow.total_timeout = 10s;
        started = std::chrono::steady_clock::now();
        // Here the data has piled up before the first read, so the cap has to hold for bytes
        // released after a pause too, and the error must reach a reader who comes late.
        auto late = run(runtime, read_after_a_while(runtime, slow));
        ASSERT_FALSE(late) << c.name;
        EXPECT_EQ(late.error().kind(), AppErrorKind::Validation) << c.name << ", slow reader: " << late.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s)) << c.name << ", slow reader";
    }
    // The encoded answers' connections were closed at the cap, not left to run on.
    tarvex::testing::eventually([&] { return gzip_ended.load() >= encoded; });
    // The wait above stops as soon as the number is reached. Comparing for equality also catches a
    // client that asked more often than expected.
    EXPECT_EQ(gzip_ended.load(), encoded);
}

// Only a length that delimits the body refuses it at the head. A chunked body's length is its
// chunks' whatever a stray Content-Length says, and a 204, a 304 or the answer to a HEAD has no
// body at all: each arrives as it was sent, its stray length notwithstanding.
TEST(HttpClientTest, ALengthOverTheCapRefusesOnlyABodyItDelimits)
{
    Runtime runtime(2, 2);
    // Two chunks of five bytes, "whole" and " body", then the empty chunk that ends the body: ten
    // bytes once decoded, far under the cap of 1000.
    std::string const chunks = "5\r\nwhole\r\n5\r\n body\r\n0\r\n\r\n";
    // A length so far above the cap that heeding it in any of these cases would refuse the answer.
    std::string const stray = "Content-Length: 99999999999\r\n";
    struct Case {
        std::string name;
        std::string method;
        std::string answer;
        long status;
        std::string body;
    };
    // The chunked answer comes with the length before and after the coding header, so a decision
    // taken on the length line alone, before the whole head is known, would fail the first row.
    Case const cases[] = {
        {"chunked, the length first", "GET", "HTTP/1.1 200 OK\r\n" + stray + "Transfer-Encoding: chunked\r\n\r\n" + chunks,
         200, "whole body"},
        {"chunked, the length after", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + stray + "\r\n" + chunks,
         200, "whole body"},
        {"204", "GET", "HTTP/1.1 204 No Content\r\n" + stray + "\r\n", 204, ""},
        {"304", "GET", "HTTP/1.1 304 Not Modified\r\n" + stray + "\r\n", 304, ""},
        {"the answer to a HEAD", "HEAD", "HTTP/1.1 200 OK\r\n" + stray + "\r\n", 200, ""},
    };
    for (auto const& c : cases) {
        ScriptedServer server([answer = c.answer](tcp::socket& socket) -> asio::awaitable<void> {
            (void)co_await read_head(socket);
            (void)co_await write_text(socket, answer);
        });
        Request request;
        // The method matters to the last row: the same head in answer to a GET would announce a
        // body, while for a HEAD it does not.
        request.method = c.method;
        request.url = server.url();
        // Above the ten bytes that do arrive and below the stray length, so the two readings of
        // the head give different results.
        request.max_body_bytes = 1000;
        auto sending = send(runtime, request);
        auto exchange = run(runtime, std::move(sending));
        ASSERT_TRUE(exchange) << c.name << ": " << exchange.error().message();
        EXPECT_EQ(exchange->status, c.status) << c.name;
        EXPECT_FALSE(exchange->body_error) << c.name << ": " << exchange->body_error->message();
        EXPECT_EQ(exchange->body, c.body) << c.name;
    }
}

// What the allocator holds for the whole process, in the arenas and in mapped blocks.
std::size_t heap_in_use()
{
    // This variant reports sizes as size_t, where the older mallinfo uses int and wraps on large
    // heaps. Memory already freed is not counted, so the sum goes down again as buffers are
    // released.
    auto const info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// 200 MiB of zeros gzip-encoded as one piece of some 200 KiB, as a tarball's padding shrinks:
// a single receive of it decodes to tens of MiB.
std::string const& gzip_zeros_whole()
{
    // Built once, on the first call, and shared after that. The 200 MiB of plain zeros are freed
    // when the lambda returns, and only the encoded string stays.
    static std::string const encoded = [] {
        std::string plain(200u << 20, '\0');
        z_stream zip{};
        ::deflateInit2(&zip, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
        // 4 MiB is ample for an encoding of some 200 KiB, so a single finishing call produces the
        // whole stream and no loop is needed. The string is then cut to what was written.
        std::string out(4 << 20, '\0');
        zip.next_in = reinterpret_cast<Bytef*>(plain.data());
        zip.avail_in = static_cast<uInt>(plain.size());
        zip.next_out = reinterpret_cast<Bytef*>(out.data());
        zip.avail_out = static_cast<uInt>(out.size());
        ::deflate(&zip, Z_FINISH);
        out.resize(out.size() - zip.avail_out);
        ::deflateEnd(&zip);
        return out;
    }();
    return encoded;
}

asio::awaitable<void> gzip_zeros_at_once(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n";
    if (!co_await write_text(socket, std::move(head)))
        co_return;
    // Straight from the one copy, which the test's count of the heap leaves out.
    (void)co_await asio::async_write(socket, asio::buffer(gzip_zeros_whole()), asio::as_tuple(asio::use_awaitable));
}

// A transfer paused in the middle of a receive leaves curl to decode the rest of it into a buffer
// of its own, which no cap counts. A reader that lets a fast encoded body wait (and then throws
// each piece away) shows what the client holds for it.
TEST(HttpClientTest, ADecodedBodyHeldForASlowReaderStaysNearItsCap)
{
    Runtime runtime(2, 2);
    (void)gzip_zeros_whole();
    ScriptedServer server(gzip_zeros_at_once);
    // 8 MiB against a body that decodes to 200 MiB, so the transfer must end in a refusal. How
    // much memory it held on the way is the real question here.
    std::uint64_t const cap = 8 << 20;
    StreamRequest request;
    request.url = server.url();
    request.max_body_bytes = cap;
    request.total_timeout = 20s;
    // The baseline is taken after the encoded body has been built and the server started, so
    // neither counts as memory held by the client.
    auto const before = heap_in_use();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    // Samples the heap about every millisecond while the transfer runs. Loading and storing the
    // peak separately is enough, as no other thread writes it.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), heap_in_use());
            std::this_thread::sleep_for(1ms);
        }
    });
    auto outcome = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::uint64_t>> {
        auto opening = open(rt, std::move(req));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(opened.error());
        // For 600 ms nothing is read, which gives the client every chance to take in and decode
        // more than it should hold.
        asio::steady_timer pause(co_await asio::this_coro::executor, 600ms);
        co_await pause.async_wait(asio::use_awaitable);
        std::uint64_t total = 0;
        while (true) {
            auto piece = co_await opened->next();
            if (!piece)
                co_return std::unexpected(piece.error());
            if (!*piece)
                co_return total;
            // Only the size is added up and the piece is dropped, so the reader's own storage does
            // not show in the measurement.
            total += (*piece)->size();
        }
    }(runtime, request));
    // The sampler is stopped and joined before the first assertion. A failed ASSERT leaves the
    // function, and destroying a thread that is still joinable terminates the process.
    done = true;
    sampler.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), AppErrorKind::Validation) << outcome.error().message();
    // The cap's worth in a buffer that grows by doubling, never what one receive decodes to.
    EXPECT_LT(peak - before, 2 * cap) << "held " << (peak - before) << " bytes";
}

// Three MiB whose every byte depends on its place, so a lost, doubled or reordered piece shows.
std::string const& placed_bytes()
{
    // Built once and compared against by reference, so scripts and tests work from the same bytes.
    static std::string const bytes = [] {
        std::string text(3 << 20, '\0');
        // The first term alone would repeat every 256 bytes and hide a shift by such a block. The
        // second moves the pattern on every 4099 bytes: position 3 gives 137, while position 4099,
        // which is 3 modulo 256, gives 138.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        return text;
    }();
    return bytes;
}

// The body in pieces of 1 MiB with pauses between them, so that it arrives in many deliveries
// and fills the reader's buffer, under each way an answer can delimit its body.
asio::awaitable<void> placed_body(tcp::socket& socket, std::string head, bool chunked)
{
    (void)co_await read_head(socket);
    if (!co_await write_text(socket, std::move(head)))
        co_return;
    // A view of the shared bytes, which live until the program ends, so nothing is copied until a
    // piece is cut.
    std::string_view body = placed_bytes();
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        auto piece = std::string(body.substr(at, 1 << 20));
        // A chunk is its size in hexadecimal, a line end, the data and another line end. A piece
        // of 1 MiB thus starts with 100000. The size is taken from the piece before it is replaced
        // by its framed form.
        if (chunked)
            piece = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        if (!co_await write_text(socket, std::move(piece)))
            co_return;
        co_await pause_for(socket, 20ms);
    }
    // The empty chunk marks the end. The other two forms need no mark, one having its length in
    // the head and the other ending as the connection closes.
    if (chunked)
        (void)co_await write_text(socket, "0\r\n\r\n");
}

asio::awaitable<void> announced_body(tcp::socket& socket)
{
    co_await placed_body(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", placed_bytes().size()), false);
}

asio::awaitable<void> close_delimited_body(tcp::socket& socket)
{
    co_await placed_body(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false);
}

asio::awaitable<void> chunked_body(tcp::socket& socket)
{
    co_await placed_body(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true);
}

// A length that promises more than the cap allows: refused, whatever room the reader would make.
asio::awaitable<void> overpromised_body(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nsmall");
}

// Fetches the same 3 MiB under each delimitation by four routes: blocking, awaited on the runtime,
// handed to a callback, and pulled as small views. A last request checks that a length beyond the
// default cap is refused.
TEST(HttpClientTest, AWholeBodyArrivesExactlyWhateverDelimitsIt)
{
    Runtime runtime(2, 2);
    for (auto script : {announced_body, close_delimited_body, chunked_body}) {
        ScriptedServer server(script);
        GetRequest request;
        request.url = server.url();
        request.schemes = Schemes::HttpOrHttps;

        auto blocking = get(request);
        ASSERT_TRUE(blocking) << blocking.error().message();
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both bodies of 3
        // MiB on a failure. The size in the message is the useful hint.
        EXPECT_TRUE(blocking->body == placed_bytes()) << "blocking form, " << blocking->body.size() << " bytes";

        auto getting = get(runtime, request);
        auto awaited = run(runtime, std::move(getting));
        ASSERT_TRUE(awaited) << awaited.error().message();
        EXPECT_TRUE(awaited->body == placed_bytes()) << "on the runtime, " << awaited->body.size() << " bytes";

        std::string streamed;
        // The callback copies each chunk out during the call, and its empty success tells the
        // transfer to go on.
        auto head = get_streaming(request, [&streamed](std::span<std::uint8_t const> chunk) -> Result<void> {
            streamed.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
            return {};
        });
        ASSERT_TRUE(head) << head.error().message();
        EXPECT_TRUE(streamed == placed_bytes()) << "streamed, " << streamed.size() << " bytes";

        // As views of at most an odd slice each, the reader now and then slower than the body, so
        // that pieces pile up and their buffers go back and forth between reader and transfer.
        StreamRequest view_request;
        view_request.url = server.url();
        auto viewed = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::string>> {
            auto opening = open(rt, std::move(req));
            auto opened = co_await std::move(opening);
            if (!opened)
                co_return std::unexpected(opened.error());
            std::string body;
            for (int views = 0;; ++views) {
                // Every hundredth view waits 30 ms first. 3 MiB in views of at most 7001 bytes
                // takes at least 450 of them, so the reader falls behind at least four times.
                if (views % 100 == 99) {
                    asio::steady_timer wait(co_await asio::this_coro::executor, 30ms);
                    co_await wait.async_wait(asio::use_awaitable);
                }
                // The limit divides neither the pieces the server sends nor a power of two, so
                // views end at odd places inside the buffers.
                auto view = co_await opened->next_view(7001);
                if (!view)
                    co_return std::unexpected(view.error());
                if (!*view)
                    break;
                EXPECT_LE((*view)->size(), 7001u);
                EXPECT_FALSE((*view)->empty());
                // Appending copies the bytes before the next view is asked for, so nothing here
                // relies on an earlier view staying valid.
                body += **view;
            }
            // The end must be repeatable: asking once more gives the same empty result, not an
            // error and not a wait.
            auto after = co_await opened->next_view(7001);
            EXPECT_TRUE(after && !*after) << "nothing after the end";
            co_return body;
        }(runtime, view_request));
        ASSERT_TRUE(viewed) << viewed.error().message();
        EXPECT_TRUE(*viewed == placed_bytes()) << "as views, " << viewed->size() << " bytes";
    }

    ScriptedServer server(overpromised_body);
    // No cap is set here, so the one a request has by default must turn the promised length away.
    GetRequest request;
    request.url = server.url();
    request.schemes = Schemes::HttpOrHttps;
    auto got = get(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppErrorKind::Validation);
}

// A forward proxy that relays one plain-HTTP request to its origin and marks the answer.
asio::awaitable<void> forward_proxy(tcp::socket& client)
{
    // A client that uses a forward proxy puts the whole URL in the request line, and the proxy
    // learns the origin from it.
    auto head = co_await read_head(client);
    // "GET http://127.0.0.1:PORT/path HTTP/1.1"
    auto target_start = head.find(' ') + 1;
    auto target = head.substr(target_start, head.find(' ', target_start) - target_start);
    if (!target.starts_with("http://127.0.0.1:")) {
        (void)co_await write_text(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    auto rest = target.substr(std::string("http://127.0.0.1:").size());
    // What is left after the prefix is the port and the path: "8080/thing" gives port 8080 and
    // path "/thing". The target must have a slash after the port, which the split relies on.
    auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    auto path = rest.substr(rest.find('/'));
    tcp::socket origin(client.get_executor());
    auto [connect_error] = co_await origin.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (connect_error)
        co_return;
    (void)co_await write_text(origin, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer;
    char buffer[4096];
    // The origin was asked to close after its answer, so the end of the stream marks the end of
    // the answer and no length has to be parsed.
    while (true) {
        auto [error, bytes] = co_await origin.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        answer.append(buffer, bytes);
        if (error)
            break;
    }
    // The blank line starts with the line end of the last header. Two bytes further on is just
    // past that header and before the empty line, so the added line becomes the last header and
    // the head stays well formed.
    auto blank = answer.find("\r\n\r\n");
    answer.insert(blank + 2, "Via: 1.1 test-proxy\r\n");
    (void)co_await write_text(client, answer);
}

asio::awaitable<void> plain_origin(tcp::socket& socket)
{
    auto head = co_await read_head(socket);
    (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
}

TEST(HttpClientTest, AProxyFromTheRequestCarriesTheTransfer)
{
    Runtime runtime(2, 2);
    ScriptedServer origin(plain_origin);
    ScriptedServer proxy(forward_proxy);
    StreamRequest request;
    request.url = origin.url("/thing");
    // The proxy is given in the request, so this test does not depend on the environment's
    // variables to name one.
    request.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto outcome = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::string>> {
        auto opening = open(rt, std::move(req));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(opened.error());
        auto via = opened->header("via").value_or("");
        auto reading = read_all(*opened);
        auto body = co_await std::move(reading);
        if (!body)
            co_return body;
        // The proxy's mark and the origin's body are joined with a bar. A transfer that went
        // straight to the origin would give "|origin".
        co_return via + "|" + *body;
    }(runtime, request));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, "1.1 test-proxy|origin");
    // One connection at each server: the client spoke only to the proxy, and the proxy's own
    // connection is the one the origin saw.
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_EQ(origin.accepted(), 1);
}

asio::awaitable<void> redirecting(tcp::socket& socket)
{
    // Any path but the moved one gets the final answer, so following the redirect takes a second
    // request to the same server.
    auto head = co_await read_head(socket);
    if (head.starts_with("GET /moved"))
        (void)co_await write_text(socket, "HTTP/1.1 302 Found\r\nLocation: /here\r\nContent-Length: 0\r\n\r\n");
    else
        (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked)
{
    Runtime runtime(2, 2);
    ScriptedServer server(redirecting);
    // A refused redirect is not an error: the 302 itself is the answer, with its empty body. When
    // following is asked for, only the final 200 and its body are reported.
    for (auto [redirects, status, body] : {std::tuple{Redirects::Refuse, 302L, ""}, std::tuple{Redirects::Follow, 200L, "here"}}) {
        Request request;
        request.url = server.url("/moved");
        request.redirects = redirects;
        auto sending = send(runtime, request);
        auto exchange = run(runtime, std::move(sending));
        ASSERT_TRUE(exchange);
        EXPECT_EQ(exchange->status, status);
        EXPECT_EQ(exchange->body, body);
    }
}

asio::awaitable<void> echoing_head(tcp::socket& socket)
{
    // Sends the received head back as the body, which lets a test see exactly which header bytes
    // went over the wire.
    auto head = co_await read_head(socket);
    (void)co_await write_text(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", head.size(), head));
}

// A header is sent as one line or not at all: a line end, a NUL or another control byte inside
// one refuses the request before anything reaches the server, whichever form sends it.
TEST(HttpClientTest, AHeaderHoldingAControlByteIsRefusedBeforeAnyByteIsSent)
{
    Runtime runtime(2, 2);
    ScriptedServer server(echoing_head);
    struct Case {
        std::string why;
        // A string and not a C string, so that it can hold a NUL. That row passes its length of
        // 18, which is 13 bytes before the NUL, the NUL itself and the 4 of "tail"; without it the
        // literal would end at the NUL and the row would test nothing.
        std::string header;
    } const refused[] = {
        {"CR LF and a header of its own", "Authorization: Bearer sk\r\nX-Injected: yes"},
        {"a bare LF", "Authorization: Bearer sk\nX-Injected: yes"},
        {"a bare CR", "Authorization: Bearer sk\rX-Injected: yes"},
        {"a line end at the end", "X-Api-Key: sk\r\n"},
        {"a NUL", std::string("X-Api-Key: sk\0tail", 18)},
        {"another C0 byte", "X-Api-Key: sk\x01"},
        {"DEL", "X-Api-Key: sk\x7f"},
        {"a line end in the name", "X-A\r\nX-Injected: yes"},
    };
    for (auto const& c : refused) {
        // Every header is tried in both forms, a POST with a body whose answer is collected and a
        // plain streamed request, as both have to apply the check.
        Request request;
        request.method = "POST";
        request.url = server.url("/");
        request.headers = {c.header};
        request.body = "{}";
        auto sending = send(runtime, request);
        auto exchange = run(runtime, std::move(sending));
        ASSERT_FALSE(exchange) << c.why;
        EXPECT_EQ(exchange.error().kind(), AppErrorKind::InvalidInput) << c.why;
        StreamRequest streamed;
        streamed.url = server.url("/");
        streamed.headers = {c.header};
        EXPECT_FALSE(run(runtime, fetch(runtime, streamed))) << c.why;
    }
    // Not even a connection was opened, so the refusal came before the network was touched.
    EXPECT_EQ(server.accepted(), 0);

    // A tab and bytes above ASCII are text of a value.
    Request allowed;
    allowed.url = server.url("/");
    // The tab is a control byte too, but one that a header value may contain, so the check must
    // not refuse the whole range. The last two bytes are above 0x7f.
    allowed.headers = {"X-Note: a\tb \xc3\xa9"};
    auto sending = send(runtime, allowed);
    auto exchange = run(runtime, std::move(sending));
    ASSERT_TRUE(exchange) << exchange.error().message();
    // The line end is part of the search, so the value must have arrived unchanged and ended where
    // it should.
    EXPECT_NE(exchange->body.find("X-Note: a\tb \xc3\xa9\r\n"), std::string::npos) << exchange->body;
}

TEST(HttpClientTest, AnyMethodWithAStreamedBodyReachesTheServerWhole)
{
    Runtime runtime(2, 2);
    // Answers with the method and the body it received, so one string shows that both arrived
    // whole.
    LoopbackHandler echo = [](LoopbackRequest request) -> asio::awaitable<LoopbackResponse> {
        co_return LoopbackResponse{201, {}, request.method + ":" + request.body};
    };
    auto server = LoopbackServer::start(runtime.io(), {}, echo);
    ASSERT_TRUE(server);
    // The empty string at the end is how a body source says that there is no more.
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"one,", "two,", "three", ""});
    StreamRequest request;
    request.method = "PUT";
    request.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/echo";
    // Each call hands out the next piece and moves on. The list is shared by copies of the
    // function while the position belongs to each copy. After the empty piece there is nothing
    // left to index, so the source must not be called again.
    request.body_source = [pieces, at = std::size_t(0)]() mutable -> Result<std::string> { return (*pieces)[at++]; };
    auto streamed = run(runtime, fetch(runtime, request));
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, "PUT:one,two,three");

    // The same server is asked again with a body held in memory, to show that both kinds of body
    // keep the method they were given.
    Request patch;
    patch.method = "PATCH";
    patch.url = request.url;
    patch.body = "from memory";
    auto sending = send(runtime, patch);
    auto exchange = run(runtime, std::move(sending));
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->status, 201);
    EXPECT_EQ(exchange->body, "PATCH:from memory");
}

asio::awaitable<void> large_fast(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    (void)co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'z'));
    // The announced 4194304 bytes are exactly the 4 MiB sent, so the body is complete and the open
    // connection afterwards holds nothing back.
    co_await testing::until_closed(socket);
}

// A reader slower than the idle deadline is not timed out: the transfer waits for it, paused.
TEST(HttpClientTest, ASlowReaderPausesTheTransferInsteadOfTimingOut)
{
    Runtime runtime(2, 2);
    ScriptedServer server(large_fast);
    StreamRequest request;
    request.url = server.url();
    // Each of the reader's pauses outlasts the idle time-out; the time-out itself leaves a loaded
    // machine's server room to answer.
    request.idle_timeout = 600ms;
    auto outcome = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::size_t>> {
        auto opening = open(rt, std::move(req));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(opened.error());
        std::size_t total = 0;
        std::size_t largest = 0;
        // The first three reads are each preceded by a wait of 900 ms against an idle limit of 600
        // ms. After that the reader goes at full speed and drains the rest.
        for (int reads = 0;; ++reads) {
            if (reads < 3) {
                asio::steady_timer wait(co_await asio::this_coro::executor, 900ms);
                co_await wait.async_wait(asio::use_awaitable);
            }
            auto piece = co_await opened->next();
            if (!piece)
                co_return std::unexpected(piece.error());
            if (!*piece)
                break;
            total += (*piece)->size();
            // The largest single piece shows how much had piled up while the reader slept.
            largest = std::max(largest, (*piece)->size());
        }
        // Unread data never piles up beyond the pause threshold plus one delivery.
        EXPECT_LT(largest, std::size_t(1) << 20);
        co_return total;
    }(runtime, request));
    ASSERT_TRUE(outcome) << outcome.error().message();
    // Pausing and resuming must not lose or repeat anything, so the total has to be the whole 4
    // MiB.
    EXPECT_EQ(*outcome, std::size_t(4) << 20);
}

constexpr int streams = 200;
// Sent in ten batches of 100 with a pause of 50 ms after each, so a stream lasts at least half a
// second. The test below relies on that when it expects the streams to be open after 200 ms. A
// multiple of 100 keeps the total exact.
constexpr int events_per_stream = 1000;

asio::awaitable<void> paced_sse(tcp::socket& socket)
{
    (void)co_await read_head(socket);
    if (!co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"))
        co_return;
    for (int first = 0; first < events_per_stream; first += 100) {
        if (!co_await write_text(socket, testing::sse_events(first, 100)))
            co_return;
        co_await pause_for(socket, 50ms);
    }
}

// Reads a stream to its end and returns how many events it had. Each must carry the next number in
// both its id and its data, so a lost, doubled or swapped event is reported where it happens. The
// first must have id "0" and data "event 0".
asio::awaitable<Result<int>> read_events_in_order(Runtime& runtime, std::string url)
{
    StreamRequest request;
    request.url = url;
    request.total_timeout = 60s;
    auto opening = open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(opened.error());
    // The reader works on the opened stream, which is therefore declared before it and outlives
    // it.
    SseReader reader(*opened);
    int expected = 0;
    while (true) {
        auto event = co_await reader.next();
        if (!event)
            co_return std::unexpected(event.error());
        if (!*event)
            co_return expected;
        if ((*event)->id != std::to_string(expected) || (*event)->data != "event " + std::to_string(expected))
            co_return std::unexpected(AppError::other("out of order at " + std::to_string(expected)));
        ++expected;
    }
}

// Runs 200 streams on two runtime threads and then times a trivial job on the blocking pool. If
// streams occupied pool threads, 200 of them would keep its two busy and the job would have to
// wait.
TEST(HttpClientTest, TwoHundredEventStreamsShareTheRuntimeAndLeaveTheBlockingPoolFree)
{
    Runtime runtime(2, 2);
    ScriptedServer server(paced_sse, 2);
    std::vector<std::future<Result<int>>> finished;
    for (int i = 0; i < streams; ++i) {
        // Shared with the completion handler, which runs long after this pass of the loop has
        // ended.
        auto done = std::make_shared<std::promise<Result<int>>>();
        finished.push_back(done->get_future());
        asio::co_spawn(runtime.io(), read_events_in_order(runtime, server.url("/events")),
                       [done](std::exception_ptr, Result<int> result) { done->set_value(std::move(result)); });
    }
    // A database read issued while every stream is open answers at once.
    std::this_thread::sleep_for(200ms);
    // (The read goes straight to the blocking pool: the runtime's own threads are busy with
    // the streams by design, the pool must not be.)
    std::promise<void> ran;
    auto asked = std::chrono::steady_clock::now();
    asio::post(runtime.blocking_pool(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
    auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(waited, tarvex::test::time_net(50ms));
    // The stream started last is still unfinished after the job has run, so the measurement was
    // taken under load.
    EXPECT_EQ(finished.back().wait_for(0s), std::future_status::timeout) << "the streams ended before the read";

    for (auto& stream : finished) {
        // Waits for each stream in turn. A stream that ended early without an error would show
        // here as a count below 1000.
        auto result = stream.get();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, events_per_stream);
    }
}

} // namespace
} // namespace tarvex::http

namespace tarvex::http {
namespace {

// Gives the proxy's mark, a bar and the body. A transfer that met no proxy has nothing before the
// bar, so one comparison tells the route and the content.
asio::awaitable<Result<std::string>> fetch_with_via(Runtime& runtime, StreamRequest request)
{
    auto opening = open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(opened.error());
    auto via = opened->header("via").value_or("");
    auto reading = read_all(*opened);
    auto body = co_await std::move(reading);
    if (!body)
        co_return body;
    co_return via + "|" + *body;
}

TEST(HttpClientTest, APinnedHostReachesThePinnedAddressWithoutALookup)
{
    Runtime runtime(2, 2);
    ScriptedServer origin(plain_origin);
    StreamRequest request;
    // A name under .invalid never resolves: only the pin can carry the transfer.
    request.url = "http://pinned.invalid:" + std::to_string(origin.port()) + "/thing";
    // Keeps a proxy from the environment out of it, which could otherwise look the name up or
    // answer in its place.
    request.direct = true;
    // The same request without a pin must fail first. Otherwise the success below would not show
    // that the pin did it.
    auto unpinned = run(runtime, fetch(runtime, request));
    EXPECT_FALSE(unpinned);
    // The pin names the host and the port exactly as the URL has them, with the address to use
    // instead of a lookup.
    request.pin = PinnedHost{"pinned.invalid", origin.port(), {"127.0.0.1"}};
    auto pinned = run(runtime, fetch(runtime, request));
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(*pinned, "origin");
    // The failed attempt did not reach the origin, so the pinned one is the only connection.
    EXPECT_EQ(origin.accepted(), 1);
}

// Sets the proxy variables for one test and puts back what was there.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::string const& proxy)
    {
        // The two exemption variables are cleared along with the proxies, since a setting for
        // local addresses would let these requests bypass the proxy. The environment belongs to
        // the whole process, so only one such object should exist at a time.
        for (char const* name : {"http_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            char const* value = std::getenv(name);
            // Copied into a string before the variable is removed, because the pointer from getenv
            // may not survive a change to the environment. An empty optional records that the
            // variable was not set.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    }
    ~ProxyEnvironment()
    {
        for (auto const& [name, value] : saved_) {
            // A variable that was unset is removed again and not set to an empty value, which is a
            // different state.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, ADirectTransferIgnoresTheEnvironmentsProxy)
{
    Runtime runtime(2, 2);
    ScriptedServer origin(plain_origin);
    ScriptedServer proxy(forward_proxy);
    // Built after the proxy, whose port it needs, and destroyed before it, so the variables do not
    // outlast the server they name.
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));
    StreamRequest request;
    request.url = origin.url("/thing");
    auto through_proxy = run(runtime, fetch_with_via(runtime, request));
    ASSERT_TRUE(through_proxy) << through_proxy.error().message();
    EXPECT_EQ(*through_proxy, "1.1 test-proxy|origin"); // the variables are in force
    // The only change between the two transfers, so the difference in route comes from this flag.
    request.direct = true;
    auto direct = run(runtime, fetch_with_via(runtime, request));
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(*direct, "|origin");
    // Still the one connection from the first transfer: the direct one did not touch the proxy.
    EXPECT_EQ(proxy.accepted(), 1);
}

// Answers one request over TLS and closes.
asio::awaitable<void> tls_hello(testing::TlsServer::Stream& stream)
{
    asio::streambuf buffer;
    // The error is returned as a value here, so a client that fails the handshake or hangs up ends
    // the script quietly and not with an exception.
    auto [error, bytes] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error)
        co_return;
    // The X-Origin header exists only in this head, which lets a test tell it from the head the
    // proxy sends when it opens the tunnel.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nX-Origin: tls\r\nConnection: close\r\n\r\nover tls";
    (void)co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// The proxy's own "200 Connection established" opens the tunnel; the answer is the origin's.
TEST(HttpClientTest, HttpsThroughAnHttpProxyAnswersWithTheOriginsHead)
{
    ASSERT_TRUE(std::filesystem::exists(testing::tinyproxy_program))
        << testing::tinyproxy_program << " is missing: scripts/bootstrap.sh installs tinyproxy";
    Runtime runtime(2, 2);
    auto const certificate = testing::make_local_certificate();
    testing::TlsServer origin(certificate, tls_hello);
    testing::Tinyproxy proxy;
    // The helper reports a failed start by a port of zero. Going on would produce proxy errors
    // that hide the cause.
    ASSERT_NE(proxy.port(), 0) << "tinyproxy did not start";
    for (bool from_environment : {true, false}) {
        // Filled only in the first pass and destroyed at the end of it, which restores the
        // variables. The second pass then runs with the proxy named in the request alone.
        std::optional<ProxyEnvironment> environment;
        StreamRequest request;
        request.url = origin.url("/hello");
        // The origin's certificate was made for this test and no system store knows it, so the
        // request has to bring it as a root.
        request.trusted_roots = certificate.certificate_pem;
        if (from_environment)
            environment.emplace(proxy.url());
        else
            request.proxy = proxy.url();
        auto outcome = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::string>> {
            auto opening = open(rt, std::move(req));
            auto opened = co_await std::move(opening);
            if (!opened)
                co_return std::unexpected(opened.error());
            // If the proxy's answer to CONNECT were taken for the head, the origin's header would
            // be absent and the third field would be "-" where "tls" is expected.
            auto const head = fmt::format("{} {} {}", opened->status(), opened->http_version(),
                                          opened->header("X-Origin").value_or("-"));
            auto reading = read_all(*opened);
            auto body = co_await std::move(reading);
            if (!body)
                co_return std::unexpected(body.error());
            co_return head + "|" + *body;
        }(runtime, request));
        ASSERT_TRUE(outcome) << (from_environment ? "HTTPS_PROXY: " : "proxy: ") << outcome.error().message();
        EXPECT_EQ(*outcome, "200 HTTP/1.1 tls|over tls") << (from_environment ? "HTTPS_PROXY" : "proxy");
    }
    EXPECT_EQ(origin.accepted(), 2);
    auto const log = proxy.log();
    auto const tunnel = "CONNECT 127.0.0.1:" + std::to_string(origin.port());
    // The log must hold the tunnel line twice, once for each way of naming the proxy. The second
    // search starts one character after the first hit, so it cannot find the same line again.
    auto const first = log.find(tunnel);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(tunnel, first + 1), std::string::npos) << "both requests went through the proxy:\n" << log;
}

TEST(HttpClientTest, TheHeadDeadlineFiresOnASilentServerAndNotOnASilentBody)
{
    Runtime runtime(2, 2);
    ScriptedServer stalled_head(stall_before_head);
    ScriptedServer stalled_body(head_then_stall);
    StreamRequest request;
    // Only the head has a limit. Zero switches the idle and total limits off, so an error from the
    // silent server can come from this one alone, and the second half can outwait it without
    // meeting another.
    request.head_timeout = 300ms;
    request.idle_timeout = 0ms;
    request.total_timeout = 0ms;
    request.url = stalled_head.url();
    auto started = std::chrono::steady_clock::now();
    auto silent = run(runtime, fetch(runtime, request));
    ASSERT_FALSE(silent);
    EXPECT_EQ(missed_deadline(silent.error()), Deadline::Head) << silent.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(2s));

    // The same limits now meet a server that sends its head at once and then goes silent, so the
    // head deadline must have been lifted when the head arrived.
    request.url = stalled_body.url();
    auto outcome = run(runtime, [](Runtime& rt, StreamRequest req) -> asio::awaitable<Result<std::string>> {
        auto opening = open(rt, std::move(req));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(opened.error());
        // Receiving "first" proves that the transfer is past its head before the long wait begins.
        auto first = co_await opened->next();
        if (!first || !*first)
            co_return std::unexpected(AppError::internal("no first piece"));
        asio::steady_timer wait(co_await asio::this_coro::executor, 900ms);
        co_await wait.async_wait(asio::use_awaitable);
        // Still alive past three head deadlines: only our own cancel ends it.
        opened->cancel();
        auto after = co_await opened->next();
        if (after)
            co_return std::unexpected(AppError::internal("the body went on"));
        // Joins the piece to the final error's message, so the expected string checks that the end
        // came from the cancel and not from a deadline.
        co_return **first + "|" + after.error().message();
    }(runtime, request));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, "first|transfer cancelled");
}

} // namespace
} // namespace tarvex::http

namespace tarvex::http {
namespace {

// A keep-alive server that reads each request whole and answers it, except the first request to
// a path under "/once/": that one it reads and then closes the connection without answering, as a
// server that applied the request and then failed does. It counts the requests it read by path.
class DroppingServer {
public:
    [[nodiscard]] std::string url(std::string const& path) const { return server_.url(path); }
    [[nodiscard]] int seen(std::string const& path) const
    {
        // The scripts update the records on the server's side while the test asks from its own
        // thread, so both go through the mutex. A path that was not requested gives 0 and is not
        // added to the map.
        std::lock_guard lock(mutex_);
        auto found = seen_.find(path);
        return found == seen_.end() ? 0 : found->second;
    }
    // Whether the first request to the path came on a connection that had carried one before.
    [[nodiscard]] bool first_reused(std::string const& path) const
    {
        std::lock_guard lock(mutex_);
        return first_reused_.contains(path);
    }

private:
    // Handles one connection for as long as the client keeps it, one request for each round of the
    // loop. The request must be consumed to its last byte, or the rest of its body would be read
    // as the next request's head.
    asio::awaitable<void> serve(tcp::socket& socket)
    {
        asio::streambuf buffer;
        // The number of requests already served on this connection: zero for the first, so
        // anything above means that the client has reused it.
        for (int carried = 0;; ++carried) {
            auto [error, bytes] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            // The read may take in more than the head. The count it returns ends at the blank
            // line, so just that part is copied and consumed, and the start of a body stays in the
            // buffer.
            std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(bytes));
            buffer.consume(bytes);
            std::size_t length = 0;
            // The position found in the lowercase copy is valid in the original, as both have the
            // same length. The 17 skips the leading line end, the name and the colon, and stoul
            // passes over the space before the digits.
            if (auto at = ascii_lowercase(head).find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 17));
            else if (ascii_lowercase(head).find("transfer-encoding: chunked") != std::string::npos) {
                // Reads up to the closing empty chunk. The count covers the body in its encoded
                // form from the start of the buffer, which is what has to be consumed below. The
                // chunks are not decoded, because only the path matters here.
                auto [chunk_error, chunk_bytes] =
                    co_await asio::async_read_until(socket, buffer, "0\r\n\r\n", asio::as_tuple(asio::use_awaitable));
                if (chunk_error)
                    co_return;
                length = chunk_bytes;
            }
            // Part of the body may have come with the head. Of the 12 bytes of {"report":1}, if 5
            // are in the buffer already, only the other 7 are read; waiting for all 12 would hang.
            if (buffer.size() < length) {
                auto [body_error, body_bytes] = co_await asio::async_read(
                    socket, buffer, asio::transfer_exactly(length - buffer.size()), asio::as_tuple(asio::use_awaitable));
                (void)body_bytes;
                if (body_error)
                    co_return;
            }
            buffer.consume(length);
            auto path_start = head.find(' ') + 1;
            auto path = head.substr(path_start, head.find(' ', path_start) - path_start);
            int count = 0;
            {
                // The lock covers only the bookkeeping and is released before the next suspension.
                // A coroutine may resume on another thread, and a mutex must be unlocked by the
                // thread that locked it.
                std::lock_guard lock(mutex_);
                count = ++seen_[path];
                // Recorded for the first request to a path only, since the test asks whether that
                // one, whose answer is dropped, went out on a pooled connection.
                if (count == 1 && carried > 0)
                    first_reused_.insert(path);
            }
            // By now the request has been read in full and counted, so to the client it looks as
            // if it may have been carried out. The second request to the same path is answered as
            // usual.
            if (path.starts_with("/once/") && count == 1) {
                socket.close();
                co_return;
            }
            if (!co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                co_return;
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> seen_;
    std::set<std::string> first_reused_;
    // Declared last, so that it starts after the mutex and the records its scripts use and is
    // destroyed before them. The function captures this, so the object must stay where it was
    // built.
    ScriptedServer server_{[this](tcp::socket& socket) { return serve(socket); }};
};

// Loses the answer to each request on a reused connection and counts how often the server saw it:
// once for methods that must not be repeated, twice for those that may.
TEST(HttpClientTest, ARequestThatIsNotIdempotentIsSentAtMostOnceOnAReusedConnection)
{
    Runtime runtime(2, 2);
    DroppingServer server;
    struct Case {
        std::string method;
        std::optional<std::string> body;
        bool streamed = false;
        bool idempotent = false;
    };
    std::vector<Case> cases = {
        {"POST", "{\"report\":1}"},
        {"POST", std::nullopt},
        {"POST", "streamed", true},
        {"PATCH", "patch"},
        {"LOCK", "custom"},
        // These may go again: the lost answer is asked for once more on a fresh connection.
        {"GET", std::nullopt, false, true},
        {"PUT", "put", false, true},
        {"DELETE", std::nullopt, false, true},
    };
    for (auto const& c : cases) {
        auto const label = c.method + (c.streamed ? " streamed" : c.body ? " with a body" : "");
        // Different for every case, such as /once/POST, /once/POST-body and /once/POST-streamed,
        // so that each starts with a count of zero and loses its own first answer.
        auto const path = "/once/" + c.method + (c.streamed ? "-streamed" : c.body ? "-body" : "");
        // A first exchange leaves a connection in the pool for the next request to take.
        StreamRequest warm;
        warm.url = server.url("/warm");
        auto warmed = run(runtime, fetch(runtime, warm));
        ASSERT_TRUE(warmed) << label << ": " << warmed.error().message();

        StreamRequest request;
        request.method = c.method;
        request.url = server.url(path);
        if (c.streamed) {
            // The body and then the empty piece that ends it.
            auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{*c.body, ""});
            request.body_source = [pieces, at = std::size_t(0)]() mutable -> Result<std::string> { return (*pieces)[at++]; };
        } else {
            request.body = c.body;
        }
        auto outcome = run(runtime, fetch(runtime, request));
        if (c.idempotent) {
            ASSERT_TRUE(outcome) << label << ": " << outcome.error().message();
            EXPECT_EQ(*outcome, "ok") << label;
            // The first was read and dropped, and the second got the answer.
            EXPECT_EQ(server.seen(path), 2) << label;
        } else {
            ASSERT_FALSE(outcome) << label;
            // The caller gets a plain I/O error, distinct from an interruption, and can decide for
            // itself whether to send again.
            EXPECT_EQ(outcome.error().kind(), AppErrorKind::Io) << label << ": " << outcome.error().message();
            EXPECT_EQ(outcome.error().io_kind(), IoErrorKind::Other) << label << ": " << outcome.error().message();
            EXPECT_EQ(server.seen(path), 1) << label;
        }
        // Without this the test could pass for the wrong reason: on a fresh connection there would
        // be nothing to show about reuse. It also catches a client that avoids the problem by not
        // pooling at all.
        EXPECT_TRUE(server.first_reused(path)) << label << ": pooled connections are still shared";
    }
}

// A redirect is a new request, not a second send of the first: a POST answered 307 or 308 to
// another server is sent there, its body once to each.
TEST(HttpClientTest, ARedirectedRequestThatIsNotIdempotentGoesToItsNewAddress)
{
    Runtime runtime(2, 2);
    std::mutex mutex;
    std::vector<std::string> seen; // "<port> <method> <target> <body>" of every request
    // The port is read when a request arrives and not when the handler is made, because each
    // server's port is known only after it has started.
    auto record = [&](std::uint16_t const& port, LoopbackRequest const& request) {
        std::lock_guard lock(mutex);
        seen.push_back(fmt::format("{} {} {} {}", port, request.method, request.target, request.body));
    };
    std::uint16_t target_port = 0;
    auto target = LoopbackServer::start(runtime.io(), {}, [&](LoopbackRequest request) -> asio::awaitable<LoopbackResponse> {
        record(target_port, request);
        co_return LoopbackResponse{201, {}, "taken: " + request.body};
    });
    ASSERT_TRUE(target);
    target_port = (*target)->port();
    std::uint16_t first_port = 0;
    // Set by the test between exchanges and read by the handler on a runtime thread.
    std::atomic<unsigned> status{0};
    auto first = LoopbackServer::start(runtime.io(), {}, [&](LoopbackRequest request) -> asio::awaitable<LoopbackResponse> {
        record(first_port, request);
        co_return LoopbackResponse{status.load(), {{"Location", fmt::format("http://127.0.0.1:{}/there", target_port)}}, ""};
    });
    ASSERT_TRUE(first);
    first_port = (*first)->port();
    for (unsigned code : {307u, 308u}) {
        status = code;
        seen.clear();
        StreamRequest request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/here", first_port);
        request.body = "report-" + std::to_string(code);
        request.redirects = Redirects::Follow;
        auto outcome = run(runtime, fetch(runtime, request));
        ASSERT_TRUE(outcome) << code << ": " << outcome.error().message();
        // The body of the final answer repeats what the second server received, so the report
        // arrived there unchanged.
        EXPECT_EQ(*outcome, "taken: " + *request.body) << code;
        std::lock_guard lock(mutex);
        // Comparing the whole list fixes the order and the number: one request to the first
        // address, then one to the second, each a POST with the full body.
        EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("{} POST /here {}", first_port, *request.body),
                                                  fmt::format("{} POST /there {}", target_port, *request.body)}))
            << code;
    }
}

// A coroutine cancelled while it waits on a transfer, as the exit cuts a command, ends at once
// with the transfer cancelled, whether it waits for the head or for the next piece of the body.
TEST(HttpClientTest, TheAwaitingCoroutinesCancellationCancelsTheTransfer)
{
    Runtime runtime(2, 2);
    ScriptedServer stalled_head(stall_before_head);
    ScriptedServer stalled_body(head_then_stall);
    struct Row {
        char const* waiting;
        std::string url;
        bool read_body;
    };
    Row const rows[] = {{"for the head", stalled_head.url(), false}, {"in the body", stalled_body.url(), true}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.waiting);
        StreamRequest request;
        request.url = row.url;
        // Both limits are off, so neither server's silence can end the transfer and only the
        // cancellation is left to do it.
        request.idle_timeout = 0ms;
        request.total_timeout = 0ms;
        // A cancellation signal is not safe to use from several threads, and the runtime has two.
        // Running the coroutine on a strand and emitting from the same strand keeps the two from
        // overlapping.
        auto strand = asio::make_strand(runtime.io());
        asio::cancellation_signal cut;
        std::promise<Result<std::string>> done;
        auto task = [](Runtime& rt, StreamRequest req, bool body) -> asio::awaitable<Result<std::string>> {
            auto opening = open(rt, std::move(req));
            auto opened = co_await std::move(opening);
            if (!opened)
                co_return std::unexpected(opened.error());
            // A head is a failure in the row that should still be waiting for one, so it is
            // reported as a different error from the expected one.
            if (!body)
                co_return std::unexpected(AppError::internal("a head arrived"));
            auto first = co_await opened->next();
            if (!first || !*first)
                co_return std::unexpected(AppError::internal("no first piece"));
            // The server sends nothing after "first", so the coroutine is suspended here when the
            // cancellation arrives.
            auto next = co_await opened->next();
            if (next)
                co_return std::unexpected(AppError::internal("the body went on"));
            co_return std::unexpected(next.error());
        };
        asio::co_spawn(strand, task(runtime, request, row.read_body),
                       asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr, Result<std::string> result) {
                           done.set_value(std::move(result));
                       }));
        // Gives the coroutine time to reach the wait that is to be cut. If the signal came
        // earlier, it would test another moment.
        std::this_thread::sleep_for(300ms);
        auto const cut_at = std::chrono::steady_clock::now();
        asio::post(strand, [&] { cut.emit(asio::cancellation_type::terminal); });
        auto ended = done.get_future();
        // A bounded wait, so that a transfer which ignores the cancellation fails the test with a
        // message and does not hang in the call to get.
        ASSERT_EQ(ended.wait_for(tarvex::test::time_net(2s)), std::future_status::ready) << "the transfer outlived its coroutine's cancel";
        EXPECT_LT(std::chrono::steady_clock::now() - cut_at, tarvex::test::time_net(1s));
        auto result = ended.get();
        ASSERT_FALSE(result);
        // The same kind as after an explicit cancel or a stop token, so callers need not tell the
        // three apart.
        EXPECT_EQ(result.error().io_kind(), IoErrorKind::Interrupted) << result.error().message();
    }
}

} // namespace
} // namespace tarvex::http
