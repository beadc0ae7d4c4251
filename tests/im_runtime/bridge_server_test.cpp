// The bridge over its socket: framing, the bearer check, the reply envelope and its codes, and
// the session routes.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_fixture.hpp"
#include "core/broadcast.hpp"
#include "core/text.hpp"
#include "platform/process_limits.hpp"
#include "support/capture_log.hpp"
#include "support/chunked_floods.hpp"
#include "support/eventually.hpp"

namespace tarvex::im_runtime {
namespace {

using test::exchange;

// Drives a bridge over real loopback sockets and compares what comes back with the bytes, status
// or error code expected. Most tests use the fixture's own bridge, either with one-shot `exchange`
// and `post` calls or, where a request must be held half sent, with the raw helpers `connect_to`,
// `send_all` and `read_to_close`. Tests about stopping and ownership start a second bridge through
// `start_tracked_bridge`, whose flag tells when the agent runtime service was let go. Client and
// server share one process, so a test can also set the bridge's state directly, and both ends of a
// connection count against one descriptor limit.
class BridgeServer : public test::BridgeFixture {
protected:
    // A second bridge over the fixture's service, whose share of the service sets `released`
    // when it is let go.
    std::shared_ptr<ImAgentBridge> start_tracked_bridge(bool& released)
    {
        // The deleter only sets the flag and deletes nothing, because the object still belongs to
        // the fixture's `agent`. The flag therefore turns true when the last copy of this pointer
        // goes, whoever holds it.
        std::shared_ptr<agent_runtime::AgentRuntimeService> tracked(agent.get(), [&released](auto*) { released = true; });
        // The local `tracked` ends with this call, so afterwards only the copies held on the
        // bridge's side keep the flag false.
        auto started = start_im_agent_bridge(runtime, ImBridgeParts{tracked, service.storage, providers, attachment_root()});
        // A failed start becomes a null pointer, which is why callers assert the result before
        // they use it.
        return started ? *started : nullptr;
    }
};

TEST_F(BridgeServer, FramingAndTheBearerCheck)
{
    auto const token = bridge->capability_token;
    // Three bytes of prefix and 32 lower-case hex digits: 3 + 32 = 35. The search two lines below
    // starts at index 3 to skip the prefix.
    ASSERT_EQ(token.size(), 35u);
    EXPECT_TRUE(token.starts_with("im_"));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_TRUE(bridge->base_url.starts_with("http://127.0.0.1:"));

    auto const list = request("/v1/acp/session/list", "{}");
    auto const host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    // A body of exactly the limit (white space around an empty object), and one byte more.
    auto const at_limit = "{}" + std::string((2u << 20) - 2, ' ');
    // Swaps the last digit for another valid one, so length and alphabet stay right and only a
    // comparison that reaches the final byte can refuse it.
    auto last_changed = token;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    // Builds the request by hand because a chunked one must carry no Content-Length. The caller
    // supplies the chunks complete with sizes and the closing zero chunk, so a row can split the
    // body wherever it likes: `{` and `}` as two one-byte chunks still make `{}`.
    auto const chunked = [&host](std::string path, std::string authorization, std::string chunks) {
        return "POST " + path + " HTTP/1.1\r\n" + host + "Authorization: " + authorization +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    };
    struct Case {
        char const* name;
        std::string bytes;
        // Zero stands for a connection closed without a status line, as in the row that has
        // neither a length nor chunks.
        unsigned status;
        // Empty means that the body is not compared. The 413 row leaves it empty too, so only its
        // status is checked.
        std::string code;
    };
    Case const cases[] = {
        {"list", list, 200, ""},
        {"a second request after the first is ignored", list + list, 200, ""},
        {"no Content-Length", "POST /v1/acp/session/list HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n", 0, ""},
        // Chunks frame the body as well as a length: it is read whole and routed.
        {"a chunked body", chunked("/v1/acp/session/list", "Bearer " + token, "2\r\n{}\r\n0\r\n\r\n"), 200, ""},
        {"a chunked body in pieces", chunked("/v1/acp/session/list", "Bearer " + token, "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"),
         200, ""},
        {"a chunked body that is not JSON", chunked("/v1/acp/session/new", "Bearer " + token, "1\r\nx\r\n0\r\n\r\n"), 400,
         "im_acp_internal"},
        {"a chunked body without the token", chunked("/v1/acp/session/list", "Bearer im_" + std::string(32, '0'),
                                                     "2\r\n{}\r\n0\r\n\r\n"),
         401, "unauthorized"},
        {"body at the limit", request("/v1/acp/session/list", at_limit), 200, ""},
        {"body over the limit", request("/v1/acp/session/list", at_limit + " "), 413, ""},
        {"GET", request("/v1/acp/session/list", "{}", "GET"), 404, "not_found"},
        {"query part", request("/v1/acp/session/list?x=1", "{}"), 404, "not_found"},
        {"trailing slash", request("/v1/acp/session/list/", "{}"), 404, "not_found"},
        {"unknown path", request("/v1/acp/nothing", "{}"), 404, "not_found"},
        {"wrong token", request("/v1/acp/session/list", "{}", "POST", "Bearer im_" + std::string(32, '0')), 401, "unauthorized"},
        {"token one byte short", request("/v1/acp/session/list", "{}", "POST", "Bearer " + token.substr(0, 34)), 401, "unauthorized"},
        {"token with its last byte changed", request("/v1/acp/session/list", "{}", "POST", "Bearer " + last_changed), 401, "unauthorized"},
        {"token with a byte after it", request("/v1/acp/session/list", "{}", "POST", "Bearer " + token + "0"), 401, "unauthorized"},
        {"lower-case bearer", request("/v1/acp/session/list", "{}", "POST", "bearer " + token), 401, "unauthorized"},
        {"not JSON", request("/v1/acp/session/new", ""), 400, "im_acp_internal"},
    };
    for (auto const& row : cases) {
        auto reply = exchange(port(), row.bytes);
        EXPECT_EQ(reply.status(), row.status) << row.name << "\n" << reply.text.substr(0, 300);
        if (!row.code.empty()) {
            // The code is repeated as the message and the whole body is compared as text, so key
            // order counts. For `not_found` that is
            // `{"error":{"code":"not_found","message":"not_found"},"ok":false}`.
            EXPECT_EQ(reply.body(), R"({"error":{"code":")" + row.code + R"(","message":")" + row.code + R"("},"ok":false})")
                << row.name;
        }
        if (row.status == 200) {
            // The search starts at index 1 to step over the reply's own status line at index 0.
            // Any later match would be a second reply, which the doubled request would produce if
            // the connection were reused.
            EXPECT_EQ(reply.text.find("HTTP/1.1", 1), std::string::npos) << row.name << ": one answer only";
            EXPECT_NE(ascii_lowercase(reply.text).find("connection: close"), std::string::npos) << row.name;
        }
    }
    // Chunked framing counts against the bounds as the data does: each flood is answered, none
    // ends the program.
    for (auto const& flood : tarvex::testing::chunked_floods(2u << 20)) {
        // The token is valid here, so the status depends on the chunk framing alone and not on the
        // bearer check.
        auto reply = exchange(port(), chunked("/v1/acp/session/list", "Bearer " + token, flood.body));
        EXPECT_EQ(reply.status(), flood.status) << flood.name << "\n" << reply.text.substr(0, 300);
    }
    // An ordinary request after the floods shows that the listener still serves.
    EXPECT_EQ(exchange(port(), list).status(), 200u);
    // A web page's DNS name that resolves to the loopback address gets nowhere near the token.
    auto foreign = list;
    // Replaces the nine characters of the address and leaves the colon and port. The token in the
    // request stays valid, so the 403 comes from the Host name alone.
    foreign.replace(foreign.find("127.0.0.1:"), 9, "evil.test");
    EXPECT_EQ(exchange(port(), foreign).status(), 403u);
}

TEST_F(BridgeServer, ARequestWithoutLengthIsClosedUnansweredAndLogged)
{
    // The capture has to exist before the request is sent, or the entry could be written before
    // anything collects it.
    testing::CaptureLog log;
    // This request has no Authorization line either, yet it gets silence and not a 401: the
    // missing length is decided before the bearer check.
    auto reply = exchange(port(), "POST /v1/acp/session/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                      "\r\n\r\n");
    EXPECT_TRUE(reply.text.empty()) << reply.text;
    bool logged = false;
    // The client can see the close before the server has written its entry, so the log is polled.
    // Comparing the message first keeps `fields.at` from being called on unrelated events that may
    // lack those keys.
    tarvex::testing::eventually([&] {
        for (auto const& event : log.events())
            logged = logged || (event.message == "本地 IM ACP bridge 请求失败" &&
                                event.fields.at("operation") == "im.acp.bridge_request" &&
                                event.fields.at("source_kind") == "invalidInput");
        return logged;
    });
    EXPECT_TRUE(logged);
}

TEST_F(BridgeServer, ARequestCutShortIsAnsweredAsInvalidAndLogged)
{
    testing::CaptureLog log;
    // The head stops after the Host line, without the empty line that would end it.
    auto const head = "POST /v1/acp/session/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    // Only the sending side is closed, so the server sees the end of input while the client can
    // still read. That is what allows an answer here, unlike the complete head without a length,
    // which is dropped in silence.
    auto reply = test::RawReply{
        testing::exchange_on_loopback(port(), head, std::chrono::seconds(5), testing::AfterSending::HalfClose).reply};
    EXPECT_EQ(reply.status(), 400u) << reply.text;
    EXPECT_EQ(reply.body(), R"({"error":{"code":"im_acp_invalid_request","message":"im_acp_invalid_request"},"ok":false})");
    bool logged = false;
    // The log is read once and without waiting, so this also requires the entry to be written by
    // the time the reply has been read to its end.
    for (auto const& event : log.events())
        logged = logged || (event.message == "本地 IM ACP bridge 请求失败" && event.fields.at("source_kind") == "invalidInput");
    EXPECT_TRUE(logged);
}

TEST_F(BridgeServer, LongPollsOfManyChatsCostNoOtherRequestItsAnswer)
{
    auto descriptors = platform::raise_descriptor_limit();
    // The 300 polls take about 600 descriptors, one at each end of every connection, on top of
    // what the process already has open.
    ASSERT_TRUE(descriptors && *descriptors >= 1000u) << "the test needs more descriptors";

    auto const session = new_session();
    // Long enough that the polls are still waiting when the list request goes out some 300 ms
    // later, and short enough that they do not linger after the test.
    state().events_wait = std::chrono::seconds(3);
    // An `after` of 1073741824 lies far beyond anything a new session has recorded, so no event
    // can end a poll early.
    auto const poll = request("/v1/acp/events", json{{"sessionId", session}, {"after", 1u << 30}}.dump());
    std::vector<int> polls;
    for (int i = 0; i < 300; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // `MSG_NOSIGNAL` turns a write to a closed peer into an error return. Without it, SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
        polls.push_back(fd);
    }
    // Gives the server time to accept the polls and begin waiting on them. Sent at once, the list
    // request might be served before they occupy anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto listed = post("/v1/acp/session/list", json::object());
    EXPECT_EQ(listed.status(), 200u) << listed.text;
    for (int fd : polls)
        ::close(fd);
}

int connect_to(std::uint16_t port)
{
    int fd = testing::connect_on_loopback(port);
    // An `EXPECT`, since googletest's `ASSERT` macros return without a value and cannot be used in
    // a function that returns an int. After a failure the caller still gets the negative
    // descriptor.
    EXPECT_GE(fd, 0);
    return fd;
}

void send_all(int fd, std::string const& bytes)
{
    // Expects a single `send` to take everything: a short write counts as a failure and is not
    // continued.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What the server wrote before it closed; none when it had not closed within five seconds.
std::optional<std::string> read_to_close(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        // The five seconds apply to each wait and start again after every chunk, so a server that
        // keeps sending is read for as long as it does.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return std::nullopt;
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is the orderly end and a negative value an error such as a reset. Both count as
        // closed, and whatever arrived before is returned.
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// The connector's request carries the token in its head; a flood of local connections past the
// bound of those still waiting never cuts it while its body is still arriving. A request with a
// wrong token has been answered from its head meanwhile.
TEST_F(BridgeServer, AFloodCutsNoRequestWithTheTokenWhileItsBodyArrives)
{
    auto descriptors = platform::raise_descriptor_limit();
    ASSERT_TRUE(descriptors && *descriptors >= 1000u) << "the test needs more descriptors";

    auto const whole = request("/v1/acp/session/list", "{}");
    auto const foreign = request("/v1/acp/session/list", "{}", "POST", "Bearer im_" + std::string(32, '0'));
    int const tokened = connect_to(port());
    // Holds back the last byte, the `}` of `{}`. The head is complete and the token can be
    // checked, but the body stays one byte short of its announced length.
    send_all(tokened, whole.substr(0, whole.size() - 1));
    int const untokened = connect_to(port());
    send_all(untokened, foreign.substr(0, foreign.size() - 1));
    // Lets both heads reach the server before the flood starts. The test is about requests whose
    // token has already been seen, not about connections that are still silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> flood;
    // These connections send nothing, so they remain among those still waiting for a head.
    for (int i = 0; i < 300; ++i)
        flood.push_back(connect_to(port()));
    // The missing byte of this body is never sent, so a 401 can only have come from the head. A
    // timeout becomes an empty text, which then fails the status check.
    auto const refused = test::RawReply{read_to_close(untokened).value_or("")};
    EXPECT_EQ(refused.status(), 401u) << "a request with a wrong token held its place: " << refused.text;
    // Completes the body after the flood. The 200 shows that the connection outlived it and was
    // still being read.
    send_all(tokened, "}");
    auto const answered = test::RawReply{read_to_close(tokened).value_or("")};
    EXPECT_EQ(answered.status(), 200u) << answered.text;
    for (int fd : flood)
        ::close(fd);
    ::close(tokened);
    ::close(untokened);
}

// Every route needs the token: a head without it is answered before a byte of its body is read,
// each of 256 such heads at once too, with 2 MiB of body announced and little of it ever sent.
TEST_F(BridgeServer, AHeadWithoutTheTokenIsAnsweredBeforeItsBody)
{
    auto descriptors = platform::raise_descriptor_limit();
    ASSERT_TRUE(descriptors && *descriptors >= 1000u) << "the test needs more descriptors";
    auto const token = bridge->capability_token;
    auto last_changed = token;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    auto const host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    // Announces 2097152 - 4096 = 2093056 bytes, which is under the body limit, so none of these
    // answers can be owed to the size. `lines` goes in after the Host line, and passing `host`
    // again there gives the head two of them.
    auto const head = [&](std::string const& method, std::string const& lines) {
        return method + " /v1/acp/session/list HTTP/1.1\r\n" + host + lines + "Content-Length: " +
               std::to_string((2u << 20) - 4096) + "\r\n\r\n";
    };
    struct Case {
        char const* name;
        std::string head;
        unsigned status;
    };
    // The last three rows carry the right token, so their statuses come from the method or from
    // the repeated header. The 256 stalled requests below reuse the row at index 1, so that row
    // has to keep its place.
    Case const cases[] = {
        {"no token", head("POST", ""), 401},
        {"wrong token", head("POST", "Authorization: Bearer im_" + std::string(32, '0') + "\r\n"), 401},
        {"token with its last byte changed", head("POST", "Authorization: Bearer " + last_changed + "\r\n"), 401},
        {"GET with the token", head("GET", "Authorization: Bearer " + token + "\r\n"), 404},
        {"two Host", head("POST", host + "Authorization: Bearer " + token + "\r\n"), 400},
        {"two Origin", head("POST", "Origin: null\r\nOrigin: null\r\nAuthorization: Bearer " + token + "\r\n"), 400},
    };
    for (auto const& row : cases) {
        int const fd = connect_to(port());
        // Sends the head alone. A server that waited for the body would leave `read_to_close` to
        // time out, and the empty text would fail the check.
        send_all(fd, row.head);
        auto const reply = test::RawReply{read_to_close(fd).value_or("")};
        EXPECT_EQ(reply.status(), row.status) << row.name << "\n" << reply.text;
        ::close(fd);
    }
    // All the connections are opened and written to before the first answer is read, so that they
    // stand open together. Each sends 64 KiB of the nearly 2 MiB it announced.
    std::vector<int> stalled;
    auto const some_body = std::string(64 << 10, ' ');
    for (int i = 0; i < 256; ++i) {
        stalled.push_back(connect_to(port()));
        send_all(stalled.back(), cases[1].head + some_body);
    }
    for (int fd : stalled) {
        EXPECT_EQ(test::RawReply{read_to_close(fd).value_or("")}.status(), 401u);
        ::close(fd);
    }
}

// Needs no running bridge: it calls the mapping functions directly. The code depends on the
// error's kind and, for some kinds, its text, while the status is worked out from the code alone.
TEST(BridgeReplies, ErrorCodesAndStatusesByKindAndText)
{
    struct Case {
        AppError error;
        char const* code;
        unsigned status;
    };
    // Some texts pass through unchanged, such as `im_acp_session_busy`, while others fold into a
    // broader code: both attachment errors become `im_acp_attachment_invalid`, and an unknown
    // session becomes `im_acp_invalid_request`. Only `not_found` and `unauthorized` lead to a
    // status other than 400.
    Case const cases[] = {
        {AppError::runtime_unavailable("anything"), "im_acp_pi_unavailable", 400},
        {AppError::config("x"), "im_acp_model_route_unavailable", 400},
        {AppError::invalid_input("im_acp_no_active_run"), "im_acp_no_active_run", 400},
        {AppError::invalid_input("not_found"), "not_found", 404},
        {AppError::invalid_input("im_acp_attachment_limit"), "im_acp_attachment_invalid", 400},
        {AppError::invalid_input("im_acp_attachment_too_large"), "im_acp_attachment_invalid", 400},
        {AppError::invalid_input("im_acp_session_not_found"), "im_acp_invalid_request", 400},
        {AppError::validation("im_acp_session_start_aborted"), "im_acp_session_start_aborted", 400},
        {AppError::validation("im_acp_session_busy"), "im_acp_session_busy", 400},
        {AppError::validation("im_acp_authorization_pending"), "im_acp_invalid_request", 400},
        {AppError::timeout("bind"), "im_acp_timeout", 400},
        {AppError::security_violation("unauthorized"), "unauthorized", 401},
        {AppError::serialization("bad"), "im_acp_internal", 400},
        {AppError::storage("disk"), "im_acp_internal", 400},
    };
    for (auto const& row : cases) {
        auto code = bridge_error_code(row.error);
        EXPECT_EQ(code, row.code) << row.error.message();
        EXPECT_EQ(bridge_error_status(code), row.status) << row.error.message();
    }
    // The error's own text never leaves the program.
    EXPECT_EQ(bridge_reply_body(std::unexpected(AppError::storage("secret path /home/x"))),
              R"({"error":{"code":"im_acp_internal","message":"im_acp_internal"},"ok":false})");
    // A success without a value still carries the `result` key, as null, so a reader can rely on
    // its presence.
    EXPECT_EQ(bridge_reply_body(json(nullptr)), R"({"ok":true,"result":null})");
}

TEST_F(BridgeServer, SessionRoutes)
{
    // A chat of another adapter kind, put straight into the store. The list must leave it out, and
    // the routes below must refuse its id.
    sql("INSERT INTO chat_sessions (id, adapter_kind) VALUES ('desktop-1', 'desktop')");
    auto created = post("/v1/acp/session/new", json::object());
    ASSERT_EQ(created.status(), 200u) << created.text;
    auto const session = created.envelope()["result"].value("sessionId", "");
    // Compared as text, which fixes the key order and the wording of both modes as well as the
    // values.
    EXPECT_EQ(created.body(),
              R"({"ok":true,"result":{"modes":{"availableModes":[{"description":"使用桌面当前 Agent 配置；敏感操作仍在原聊天确认","id":"default","name":"默认"},{"description":"先规划，不执行会修改电脑的操作","id":"plan","name":"计划"}],"currentModeId":"default"},"sessionId":")" +
                  session + R"("}})");
    EXPECT_EQ(state().modes.mode(session), config::ChatPermissionMode::Default);

    auto listed = post("/v1/acp/session/list", json::object()).envelope()["result"]["sessions"];
    // The store holds two sessions by now, so a size of one shows that the desktop chat was
    // filtered out.
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["sessionId"], session);
    EXPECT_EQ(listed[0]["title"], "社媒会话");
    EXPECT_EQ(listed[0]["cwd"], "");
    EXPECT_TRUE(listed[0]["updatedAt"].get<std::string>().ends_with("+00:00"));

    // A real file inside the attachment root, so the row that appends a NUL and `.txt` to its path
    // cannot be refused merely because nothing exists there. That row gives the suffix length, 5,
    // explicitly, since a plain literal would end at the NUL.
    auto const written = attachment_root() / "photo.png";
    std::ofstream(written) << "png";
    struct Case {
        char const* path;
        json body;
        std::string code; // empty: success
    };
    // The rows run in order against one session, and later ones rely on earlier ones. The cancel
    // row finds no active run only because every prompt before it was refused without leaving one
    // behind. `Plan` is refused because mode ids are case-sensitive.
    Case const cases[] = {
        {"/v1/acp/session/load", {{"sessionId", session}}, ""},
        {"/v1/acp/session/load", json::object(), "im_acp_invalid_request"},
        {"/v1/acp/session/load", {{"sessionId", "desktop-1"}}, "im_acp_invalid_request"},
        {"/v1/acp/session/load", {{"sessionId", std::string(129, 'x')}}, "im_acp_invalid_request"},
        {"/v1/acp/session/set-mode", {{"sessionId", session}, {"modeId", "Plan"}}, "im_acp_invalid_request"},
        {"/v1/acp/session/set-mode", {{"sessionId", "desktop-1"}, {"modeId", "plan"}}, "im_acp_invalid_request"},
        {"/v1/acp/events/cursor", {{"sessionId", session}}, ""},
        {"/v1/acp/events/cursor", {{"sessionId", "x"}}, "im_acp_invalid_request"},
        {"/v1/acp/events/cursor", json::object(), "im_acp_invalid_request"},
        {"/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "   "}}, "im_acp_invalid_request"},
        {"/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "hi"}, {"fileReferences", {"/etc/hostname"}}},
         "im_acp_attachment_invalid"},
        // The system would take the connector's own file before the NUL for the whole path.
        {"/v1/acp/session/prompt",
         {{"sessionId", session}, {"prompt", "hi"}, {"fileReferences", {written.string() + std::string("\0.txt", 5)}}},
         "im_acp_attachment_invalid"},
        // The refused attachment left the session idle.
        {"/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "hi"}, {"fileReferences", {"/etc/hostname"}}},
         "im_acp_attachment_invalid"},
        {"/v1/acp/session/cancel", {{"sessionId", session}}, "im_acp_no_active_run"},
        {"/v1/acp/permission/respond", {{"id", "project-trust:x"}, {"allowed", true}}, "im_acp_invalid_request"},
    };
    for (auto const& row : cases) {
        auto reply = post(row.path, row.body);
        if (row.code.empty())
            EXPECT_EQ(reply.status(), 200u) << row.path << " " << reply.text;
        else
            EXPECT_EQ(reply.code(), row.code) << row.path << " " << row.body.dump();
    }

    auto plan = post("/v1/acp/session/set-mode", {{"sessionId", session}, {"modeId", "plan"}});
    EXPECT_EQ(plan.body(), R"({"ok":true,"result":{"modeId":"plan"}})");
    // The mode called `plan` on the wire is kept as `AutoReview` in the configuration's terms, so
    // the two names have to be matched through this mapping and not by spelling.
    EXPECT_EQ(state().modes.mode(session), config::ChatPermissionMode::AutoReview);

    // A desktop session is neither listed nor given events.
    EXPECT_FALSE(state().modes.contains("desktop-1"));
}

TEST_F(BridgeServer, APromptDuringAnAuthorizationWindowReservesNothing)
{
    auto const session = new_session();
    // Sets the flag directly, without opening a real authorization. The session was created first,
    // so only the prompt meets the open window.
    bridge->authorization_window_open = true;
    auto refused = post("/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "hi"}});
    EXPECT_EQ(refused.code(), "im_acp_invalid_request");
    // The refusal has to come before any run is reserved, or the session would stay busy with a
    // prompt that never started.
    EXPECT_TRUE(state().prompts.active_runs().empty());
    EXPECT_TRUE(log_entries("launch").empty()) << "no runtime host was started";
}

TEST_F(BridgeServer, StopClosesTheListenerOnce)
{
    stop_im_agent_bridge(*bridge);
    EXPECT_TRUE(bridge->stopped());
    // A second stop must do no harm, since an explicit stop can be followed by another during
    // teardown.
    stop_im_agent_bridge(*bridge);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The handle is still alive, so its port and token can be read to build the request, but
    // nothing answers at that port any more.
    EXPECT_TRUE(exchange(port(), request("/v1/acp/session/list", "{}")).text.empty());
}

TEST_F(BridgeServer, TheHandleIsTheLastOwnerOfWhatTheBridgeUses)
{
    // The agent runtime service a bridge borrows goes with the handle, not with the listener's
    // accept loop, which the runtime may only tear down at its own end.
    bool released = false;
    auto second = start_tracked_bridge(released);
    ASSERT_TRUE(second);
    // A request served by it (refused: the Host names the fixture's bridge) leaves nothing behind.
    EXPECT_EQ(exchange(std::stoi(second->base_url.substr(17)), request("/v1/acp/session/list", "{}")).status(), 403u);
    second->stop();
    second.reset();
    // Checked at once, without waiting: the service must be gone by the time the handle is, not at
    // some later turn of the runtime.
    EXPECT_TRUE(released);
}

// A connector keeps a long poll open, so the program's end usually finds one waiting: the stop
// answers it and lets go of the agent runtime service, instead of leaving the poll holding both
// for its 25 seconds, past the runtime's own end.
TEST_F(BridgeServer, TheStopAnswersAWaitingPollAndLetsGoOfTheService)
{
    bool released = false;
    auto second = start_tracked_bridge(released);
    ASSERT_TRUE(second);
    auto const second_port = test::port_of(*second);
    auto const created = test::exchange(second_port, test::bridge_request_text(*second, "/v1/acp/session/new", "{}"));
    auto const session = created.envelope()["result"].value("sessionId", "");
    ASSERT_FALSE(session.empty()) << created.text;

    auto const poll_text = test::bridge_request_text(*second, "/v1/acp/events", json{{"sessionId", session}}.dump());
    // `exchange` blocks until the server closes, so the poll needs a thread of its own while this
    // one performs the stop.
    auto poll = std::async(std::launch::async, [&] { return test::exchange(second_port, poll_text); });
    // Stopping before the poll is registered as a receiver would test a request still on its way
    // in, not a waiting one.
    tarvex::testing::eventually([&] { return second->state().waiter->has_receivers(); });
    ASSERT_TRUE(second->state().waiter->has_receivers()) << "the poll never began to wait";

    auto const stopping = std::chrono::steady_clock::now();
    second->stop();
    second.reset();
    EXPECT_TRUE(released) << "a request still held the agent runtime service after the stop";
    ASSERT_EQ(poll.wait_for(tarvex::test::time_net(std::chrono::seconds(5))), std::future_status::ready) << "the poll was left waiting";
    auto const answered = poll.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, tarvex::test::time_net(std::chrono::seconds(5)));
    EXPECT_EQ(answered.status(), 200u) << answered.text;
    // A poll ended by the stop looks like one that ran out of time with nothing to report: status
    // 200 and an empty list, not an error.
    EXPECT_EQ(answered.envelope()["result"]["events"], json::array()) << answered.text;
}

// A request whose head carries the token is being answered while its body arrives, so the stop
// does not close it: one whose body comes in after the stop began reaches the handler then, and is
// refused instead of routed over services the stopped bridge no longer holds.
TEST_F(BridgeServer, ARequestHandedOverAfterTheStopIsRefused)
{
    auto const whole = request("/v1/acp/session/list", "{}");
    int const fd = connect_to(port());
    send_all(fd, whole.substr(0, whole.size() - 1));
    // The head must have been read, and its token seen, before the stop begins. Otherwise the
    // connection would be just one more that has not shown a token.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge->stop();
    send_all(fd, "}");
    auto const answered = test::RawReply{read_to_close(fd).value_or("")};
    EXPECT_EQ(answered.status(), 400u) << answered.text;
    // The same code that `runtime_unavailable` errors map to. The request is valid, so the refusal
    // is due to the stop alone.
    EXPECT_EQ(answered.code(), "im_acp_pi_unavailable") << answered.text;
    ::close(fd);
}

// A prompt still in its route when the stop comes (held once bound), in a wait that ends when
// cancelled and in one that does not (a slow store's read). The first is cut within the grace and
// answered, and the stop lets go of the agent runtime service while the handle still lives; the
// second holds the stop only for its bound, and the state it holds is kept, so that its end is
// never where the service ends.
TEST_F(BridgeServer, TheStopCutsAPromptHeldInItsRoute)
{
    struct Row {
        char const* wait;
        bool ends_when_cancelled;
    };
    for (auto const row : {Row{"a timer", true}, Row{"a slow store's read", false}}) {
        SCOPED_TRACE(row.wait);
        testing::CaptureLog log;
        bool released = false;
        auto second = start_tracked_bridge(released);
        ASSERT_TRUE(second);
        // The time checks further down are built on these two values: under 300 + 500 = 800 ms for
        // the wait that can be cancelled, and at least 300 + 700 = 1000 ms for the one that
        // cannot.
        second->state().stop_grace = std::chrono::milliseconds(300);
        second->state().stop_bound = std::chrono::milliseconds(700);
        std::promise<void> unblock;
        // A shared future because the reader lambda goes into a `std::function`, which needs a
        // copyable callable, and a plain future cannot be copied.
        std::shared_future<void> unblocked = unblock.get_future().share();
        std::atomic<bool> held = false;
        // The captures live in the hook object, not in the coroutine's frame, so that object must
        // last as long as the suspended coroutine. `row` is captured by value, while the other
        // locals are reached by reference and must stay alive until the prompt has ended.
        second->state().prompt_stage_hook = [&, row](PromptStage stage) -> asio::awaitable<void> {
            if (stage != PromptStage::Bound)
                co_return;
            // Set before the suspension and read from the test's thread, hence atomic. Once it is
            // true, the prompt is bound and about to wait.
            held = true;
            if (row.ends_when_cancelled) {
                // An hour never passes within the test, so only cancellation ends this wait, and
                // it does so by throwing out of the `co_await`.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
            } else {
                // Blocks the thread that runs the read, where cancelling the coroutine has no
                // effect. It returns only after `unblock` is set, and its value is ignored.
                std::function<Result<int>(storage::Connection&)> slow = [unblocked](storage::Connection&) {
                    unblocked.wait();
                    return Result<int>(0);
                };
                (void)co_await service.storage->read<int>(std::move(slow));
            }
        };
        auto const second_port = test::port_of(*second);
        auto const created = test::exchange(second_port, test::bridge_request_text(*second, "/v1/acp/session/new", "{}"));
        auto const session = created.envelope()["result"].value("sessionId", "");
        ASSERT_FALSE(session.empty()) << created.text;
        // Gives the session its own provider, account and model, so that the prompt can get
        // through binding to the stage where the hook holds it.
        sql("UPDATE chat_sessions SET llm_access_mode = 'byok', llm_provider_id = 'openai_compatible', "
            "llm_account_id = 'acc', llm_model = 'm1' WHERE id = '" + session + "'");
        auto const prompt_text = test::bridge_request_text(*second, "/v1/acp/session/prompt",
                                                           json{{"sessionId", session}, {"prompt", "hi"}}.dump());
        auto prompt = std::async(std::launch::async, [&] { return test::exchange(second_port, prompt_text); });
        tarvex::testing::eventually([&] { return held.load(); });
        // The zero wait only asks whether the reply is already there, so a failure can show why
        // the prompt ended early. The streamed part runs on failure only, which leaves the
        // future's single `get` for the check further down.
        ASSERT_TRUE(held) << "the prompt never reached its binding's end: "
                          << (prompt.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? prompt.get().text : "");

        auto const stopping = std::chrono::steady_clock::now();
        second->stop();
        auto const stopped_after = std::chrono::steady_clock::now() - stopping;
        // Looked up straight after the stop, while the slow read is still blocked, so the warning
        // must have been written by the time `stop` returns.
        bool const warned = std::ranges::any_of(
            log.events(), [](auto const& event) { return event.message == "本地 IM ACP bridge 停止时仍有请求未结束"; });
        if (row.ends_when_cancelled) {
            EXPECT_LT(stopped_after, std::chrono::milliseconds(300 + 500));
            EXPECT_TRUE(released) << "the stopped bridge still held the agent runtime service";
            EXPECT_FALSE(warned);
        } else {
            EXPECT_GE(stopped_after, std::chrono::milliseconds(300 + 700));
            EXPECT_TRUE(warned);
            // The order matters: the handle goes first, then the flag is checked, and only then is
            // the read released. Unblocking earlier would let the request finish and make the
            // check say nothing about a request still in progress.
            second.reset();
            EXPECT_FALSE(released) << "the state a request still holds was not kept";
            unblock.set_value();
        }
        ASSERT_EQ(prompt.wait_for(tarvex::test::time_net(std::chrono::seconds(5))), std::future_status::ready) << "the prompt was left open";
        auto const answered = prompt.get();
        // Both rows get this code, so even the prompt that outlived the stop is answered with a
        // refusal and does not go on to a run.
        EXPECT_EQ(answered.code(), "im_acp_pi_unavailable") << answered.text;
        if (!row.ends_when_cancelled) {
            // The flag stays false even after the late prompt was answered: the end of the request
            // does not become the point where the service is let go.
            EXPECT_FALSE(released);
        }
        EXPECT_TRUE(state().prompts.active_runs().empty());
    }
}

} // namespace
} // namespace tarvex::im_runtime
