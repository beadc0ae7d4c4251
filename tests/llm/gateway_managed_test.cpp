// The LLM client's managed path: the completion with its attempts, the renewal after a refused
// device token, the breaker's refusal and cool-down, the streamed request and the replay.

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "llm/gateway_fixture.hpp"
#include "llm/degraded_queue.hpp"
#include "support/eventually.hpp"

namespace tarvex::testing {
namespace {

// Matches the whole message, so texts that differ only in the wait, such as "等待 1s" and "等待 2s",
// are separate names. The matches are copies in the order of the log, which lets a test compare
// the first and second by index.
std::vector<CapturedEvent> events_named(CaptureLog const& log, std::string_view message)
{
    std::vector<CapturedEvent> out;
    for (auto const& event : log.events())
        if (event.message == message)
            out.push_back(event);
    return out;
}

// Success gives an empty string. A test that expects an error text therefore also fails when the
// call unexpectedly succeeds, since "" neither equals nor starts with that text.
std::string error_text(Result<json> const& result) { return result ? "" : format_app_error(result.error()); }

TEST_F(GatewayTest, ManagedCompletionOutcomes)
{
    std::string const cjk(600 * 3, '\0');
    // 600 characters of three bytes each, 1800 bytes in all: longer than the 500 limit used below
    // by either measure, so the expected 503 text is a cut one.
    std::string chinese;
    for (int i = 0; i < 600; ++i)
        chinese += "汉";
    struct Case {
        char const* name;
        std::vector<Script> answers;
        std::uint32_t max_retries;
        std::string error; // empty: success
        // The breaker's count after the one completion of the case. It goes by completion, not by
        // attempt: 502 followed by 200 leaves 0.
        std::uint32_t failures;
        std::vector<std::string> statuses; // api_call_log rows
    };
    // With max_retries 2 a 502 is sent again, while the 4xx rows log one attempt each. Of those,
    // 429 alone counts against the breaker. An "error" member makes a 200 a failure even when its
    // value is null, and the log still says 200. A JSON body is quoted in compact form whatever
    // its spacing. The "200 plain text" row fails too, though its error is empty: the loop picks
    // it out by name, so a new name has to be changed in both comparisons there.
    std::vector<Case> const cases = {
        {"502 then 200", {reply(502, {{"e", 1}}), reply(200, completion("ok"))}, 2, "", 0, {"502", "200"}},
        {"429 is not retried", {reply(429, {{"error", "slow"}})}, 2, R"(LLM 网关错误: HTTP 429 客户端错误: {"error":"slow"})", 1, {"429"}},
        {"404 leaves the breaker", {reply(404, {{"x", 1}})}, 2, R"(LLM 网关错误: HTTP 404 客户端错误: {"x":1})", 0, {"404"}},
        {"400 spaced JSON", {text(400, "{ \"a\" : [ 1, 2 ] }")}, 2, R"(LLM 网关错误: HTTP 400 客户端错误: {"a":[1,2]})", 0, {"400"}},
        {"200 plain text", {text(200, "hello there")}, 2, "", 1, {"200"}},
        {"200 error null", {reply(200, {{"error", nullptr}, {"choices", json::array()}})}, 2, "LLM 网关错误: DeepSeek API 错误: null", 1, {"200"}},
        {"503 without retries", {text(503, chinese)}, 0, "LLM 网关错误: HTTP 503 服务端错误: " + std::string(utf8_prefix(chinese, 500)), 1, {"503"}},
    };
    for (auto const& c : cases) {
        auto options = quick_options();
        start(options);
        managed_default_route();
        // The rows are compared as a complete list further down, so the table has to be empty
        // before the case sends anything.
        sql("DELETE FROM api_call_log");
        // The retry limit is part of the client's configuration, so it is set through a rebuild,
        // with the same options as the start, before the completion is asked for.
        rebuild([&](llm::LlmClientConfig& config) { config.max_retries = c.max_retries; }, options);
        script("/v1/chat/completions", c.answers);
        auto answered = chat();
        if (c.error.empty() && std::string(c.name) != "200 plain text") {
            ASSERT_TRUE(answered) << c.name << ": " << error_text(answered);
            EXPECT_EQ(answered->at("choices")[0]["message"]["content"], "ok") << c.name;
        } else if (std::string(c.name) == "200 plain text") {
            // The parser's own words stand between these two ends and are left open; what is fixed
            // is the prefix with the status and the raw body at the tail.
            EXPECT_TRUE(error_text(answered).starts_with("LLM 网关错误: HTTP 200 响应解析失败: ")) << error_text(answered);
            EXPECT_TRUE(error_text(answered).ends_with("; 原始响应: hello there")) << error_text(answered);
        } else {
            EXPECT_EQ(error_text(answered), c.error) << c.name;
            EXPECT_EQ(answered.error().kind(), AppErrorKind::LlmGateway);
        }
        EXPECT_EQ(gateway->gateway_breaker().failures(), c.failures) << c.name;
        std::vector<std::string> statuses;
        // Ordering by rowid puts the attempts in the order they were written, so {"502", "200"}
        // checks the sequence as well as the statuses.
        for (auto const& row : rows("SELECT response_status, endpoint FROM api_call_log ORDER BY rowid")) {
            statuses.push_back(row[0]);
            EXPECT_EQ(row[1], cloud->base() + "/v1/chat/completions");
        }
        EXPECT_EQ(statuses, c.statuses) << c.name;
    }
    // The last request belongs to the 503 case. It shows what the managed route adds by itself:
    // the stored device token as bearer and the default model.
    auto sent = cloud->requests().back();
    EXPECT_EQ(sent.header("authorization"), "Bearer device-token-1");
    EXPECT_EQ(sent.json().at("model"), "deepseek-v4-flash");
}

TEST_F(GatewayTest, RefusedConnectionsAreRetriedWithGrowingPausesAndFailOnce)
{
    CaptureLog log;
    auto options = quick_options();
    // A full second per unit makes the pauses long enough to measure and gives the whole seconds
    // that the log messages below name.
    options.retry_unit = std::chrono::milliseconds(1000);
    // Port 1 on the loopback address is expected to have no listener, so each attempt fails at the
    // connection and no HTTP status ever comes back.
    start(options, "http://127.0.0.1:1");
    managed_default_route();
    auto began = std::chrono::steady_clock::now();
    auto answered = chat();
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(answered);
    EXPECT_TRUE(error_text(answered).starts_with("LLM 网关错误: 请求发送失败: ")) << error_text(answered);
    // Only a lower bound is checked, so a slow machine cannot fail it. Three attempts have two
    // pauses between them: 1 s + 2 s = 3 s.
    EXPECT_GE(took, std::chrono::milliseconds(3000)) << "sleeps of 1 s and 2 s";
    auto retries = events_named(log, "LLM 请求重试，等待 1s");
    auto second = events_named(log, "LLM 请求重试，等待 2s");
    ASSERT_EQ(retries.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(retries[0].fields.at("attempt"), "1");
    EXPECT_EQ(second[0].fields.at("attempt"), "2");
    EXPECT_EQ(second[0].fields.at("max"), "2");
    // Three refused attempts count as one failure, because the breaker hears of the completion's
    // outcome and not of each attempt.
    EXPECT_EQ(gateway->gateway_breaker().failures(), 1u);
    // An attempt that got no response leaves no row.
    EXPECT_TRUE(rows("SELECT id FROM api_call_log").empty());
}

TEST_F(GatewayTest, ARefusedTokenIsRenewedOnceAndSentAgain)
{
    CaptureLog log;
    start();
    managed_default_route();
    // The renewal succeeds here, so the 401 below can be followed by a second request with a new
    // token.
    script("/auth/refresh", {[](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); }});
    script("/v1/chat/completions", {reply(401, {{"error", "expired"}}), reply(200, completion("ok"))});
    auto answered = chat();
    ASSERT_TRUE(answered) << error_text(answered);
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u) << "renewed although the stored expiry was far off";
    auto sent = cloud->requests();
    // The cloud records the refresh request among the others, so the completions are filtered out
    // by target to compare the first try with the resend.
    std::vector<std::string> tokens;
    for (auto const& request : sent)
        if (request.target == "/v1/chat/completions")
            tokens.push_back(request.header("authorization"));
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], "Bearer device-token-1");
    EXPECT_NE(tokens[1], tokens[0]);
    // The resend carries the token that is now in the settings, so the renewed one was stored and
    // not just used for this request.
    EXPECT_EQ(tokens[1], "Bearer " + store->read_app_settings().device_token.value_or(""));

    // A second refusal is the answer; a failed renewal returns the first refusal with a warning.
    script("/v1/chat/completions", {reply(401, {{"error", "no"}})});
    // The single scripted 401 answers the first request and the resend alike. Renewal works in
    // between, yet the refusal is returned instead of starting another round.
    EXPECT_EQ(error_text(chat()), R"(LLM 网关错误: HTTP 401 客户端错误: {"error":"no"})");
    script("/auth/refresh", {reply(500, {{"detail", "down"}})});
    script("/v1/chat/completions", {reply(403, {{"error", "first"}}), reply(200, completion("never"))});
    // A 403 asks for a renewal just as a 401 does. With the refresh answering 500 there is no
    // resend: otherwise the scripted "never" completion would have come back as a success.
    EXPECT_EQ(error_text(chat()), R"(LLM 网关错误: HTTP 403 客户端错误: {"error":"first"})");
    // One warning over the three completions, because the first two renewals succeeded.
    EXPECT_EQ(events_named(log, "LLM token 刷新失败，跳过认证重试").size(), 1u);
    // The log was captured from before the start, so this looks through the fields of all events
    // of the test: the device token must not show up in any value.
    for (auto const& event : log.events())
        for (auto const& [name, value] : event.fields)
            EXPECT_EQ(value.find("device-token-1"), std::string::npos) << event.message;
}

TEST_F(GatewayTest, AnOpenBreakerRefusesUntilItsCoolDownThenAdmitsOneRequest)
{
    start();
    managed_default_route();
    // One scripted answer serves all the calls that follow until the path is scripted anew. 429
    // suits the purpose: it counts as a failure and is not retried.
    script("/v1/chat/completions", {reply(429, {{"e", 1}})});
    for (int i = 0; i < 6; ++i)
        (void)chat();
    // The states are plain numbers: 2 is open, 1 is the trial state after the cool-down, 0 is
    // closed.
    EXPECT_EQ(gateway->gateway_breaker().breaker_state(), 2);
    // Taken once the breaker is open, so the checks below do not depend on how many of the six
    // calls were sent before it opened.
    auto calls = gateway_calls();
    auto logged = rows("SELECT id FROM api_call_log").size();
    EXPECT_EQ(error_text(chat()), "LLM 网关错误: LLM 网关已熔断（Down），请求未提交，请稍后重试");
    EXPECT_EQ(gateway_calls(), calls) << "no traffic while open";
    EXPECT_EQ(rows("SELECT id FROM api_call_log").size(), logged);
    // The health check reports the open breaker as an error.
    auto health = run(runtime, gateway->llm_health_check());
    EXPECT_EQ(health.status, llm::LlmHealthStatus::Err);

    // Has to outlast the cool-down set by the fixture; if that is lengthened, this sleep must grow
    // with it or the trial below is refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    script("/v1/chat/completions", {reply(200, completion("ok"))});
    EXPECT_TRUE(chat()) << "one trial after the cool-down";
    // One success moves the breaker from 2 to 1 only. The two completions that follow make it
    // three in a row, and then it closes.
    EXPECT_EQ(gateway->gateway_breaker().breaker_state(), 1);
    EXPECT_TRUE(chat());
    EXPECT_TRUE(chat());
    EXPECT_EQ(gateway->gateway_breaker().breaker_state(), 0) << "three successes close it";
}

TEST_F(GatewayTest, ManagedStreamFramingAndEnds)
{
    start();
    managed_default_route();
    // Ends with CR LF and has no blank line after it: the end marker must be recognised by its
    // line alone, without the carriage return.
    auto done_cr = std::string("data: [DONE]\r\n");
    struct Case {
        char const* name;
        std::vector<BodyPiece> pieces;
        StreamEnding ending;
        // One string per chunk, written as kind:text; a chunk that carries several kinds has them
        // joined in one string.
        std::vector<std::string> want;
    };
    std::string const two = content_event("a") + reasoning_event("r");
    std::string const split = content_event("whole");
    // Long enough for each piece to arrive as a read of its own.
    auto const gap = std::chrono::milliseconds(30);
    // The pieces cut the stream where a reader can lose its place. In the three-read case the line
    // is cut at bytes 8 and 18, and the third read also brings a whole event and the first 5 bytes
    // of another. "汉" is cut after two of its three bytes and must be joined before it is decoded,
    // while a stray \xff becomes U+FFFD. Lines that are comments, other fields or broken JSON
    // yield nothing, but a delta with only a role yields an empty chunk. Without [DONE] the
    // content already sent stands and an error closes the list.
    std::vector<Case> const cases = {
        {"two events in one read", {{two}, {sse_done()}}, StreamEnding::Finish, {"content:a", "reasoning:r", "done"}},
        {"one event over two reads", {{split.substr(0, 11)}, {split.substr(11)}, {done_cr}}, StreamEnding::Finish,
         {"content:whole", "done"}},
        {"a line over three reads, whole lines after it and one cut again",
         {{split.substr(0, 8)}, {split.substr(8, 10), gap}, {split.substr(18) + content_event("x") + split.substr(0, 5), gap},
          {split.substr(5), gap}, {sse_done(), gap}},
         StreamEnding::Finish, {"content:whole", "content:x", "content:whole", "done"}},
        {"usage without choices", {{usage_event(1, 2, 3)}, {sse_done()}}, StreamEnding::Finish, {"usage:3", "done"}},
        {"role only, junk lines", {{sse_data(delta_chunk({{"role", "assistant"}})) + "data:{\"x\":1}\n" + "event: e\n" +
                                    "data: not json\n" + ": ping\n"},
                                   {sse_done()}},
         StreamEnding::Finish, {"empty", "done"}},
        {"no [DONE]", {{content_event("a")}}, StreamEnding::Finish,
         {"content:a", "error:流式响应提前结束，未收到完成标记"}},
        {"tool-call delta as sent", {{sse_data(delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}}}}}))}, {sse_done()}},
         StreamEnding::Finish, {R"(tools:[{"id":"c","index":0}])", "done"}},
        {"a character split between reads", {{"data: {\"choices\":[{\"delta\":{\"content\":\"\xe6\xb1"}, {"\x89\"}}]}\n\n"},
                                             {sse_done()}},
         StreamEnding::Finish, {"content:汉", "done"}},
        {"invalid UTF-8", {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n\n" + sse_done()}},
         StreamEnding::Finish, {"content:a\xef\xbf\xbd" "b", "done"}},
        {"escapes and a surrogate pair", {{R"(data: {"choices":[{"delta":{"content":"\u6c49\ud83d\ude00\"q\/"}}]})" "\n\n"},
                                          {sse_done()}},
         StreamEnding::Finish, {"content:\xe6\xb1\x89\xf0\x9f\x98\x80\"q/", "done"}},
        {"a lone surrogate makes its event unreadable",
         {{R"(data: {"choices":[{"delta":{"content":"\ud83d x"}}]})" "\n\n" + content_event("b")}, {sse_done()}},
         StreamEnding::Finish, {"content:b", "done"}},
        {"a repeated member: the last stands",
         {{R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}],"choices":[{"delta":{"content":"c"}}]})" "\n\n"},
          {sse_done()}},
         StreamEnding::Finish, {"content:c", "done"}},
        {"many events in one read, a character split at its end",
         {{content_event("1") + content_event("2") + content_event("3") + "data: {\"choices\":[{\"delta\":{\"content\":\"\xf0\x9f"},
          {"\x98\x80\"}}]}\n\n" + sse_done()}},
         StreamEnding::Finish, {"content:1", "content:2", "content:3", "content:\xf0\x9f\x98\x80", "done"}},
    };
    // Chunks of one text alone travel apart from the others: each kind among them keeps its place.
    std::string const long_text(5000, 'x');
    // One event with both a text and a usage must stay one chunk, which is why "content:uusage:3"
    // is a single entry below.
    auto const text_and_usage = sse_data({{"choices", {{{"index", 0}, {"delta", {{"content", "u"}}}}}},
                                          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}}}});
    // A copy, since the table is const; the mixed case then runs through the same loop as the
    // others.
    auto mixed = cases;
    // Reasoning and content of one delta come out as one chunk with the reasoning first. The empty
    // text still gives a chunk of its own, and "late" must not appear because it follows [DONE] in
    // the same read.
    mixed.push_back({"short, long, empty and whole chunks in turn, nothing after the end",
                     {{content_event("a") + sse_data(delta_chunk({{"reasoning_content", "r"}, {"content", "c"}})) +
                       content_event(long_text) + content_event("") + reasoning_event("t") + text_and_usage +
                       content_event("b") + sse_done() + content_event("late")}},
                     StreamEnding::Finish,
                     {"content:a", "reasoning:rcontent:c", "content:" + long_text, "content:", "reasoning:t",
                      "content:uusage:3", "content:b", "done"}});
    // Taken one at a time or a batch at a time, the chunks are the same.
    for (auto const& c : mixed)
        for (auto reading : readings) {
            // Scripted again for each way of reading, so both start on a fresh stream with the
            // same pieces.
            script("/v1/chat/completions", {stream(c.pieces, c.ending)});
            // SIZE_MAX sets no limit on the chunks taken: the stream is read to its end.
            EXPECT_EQ(stream_lines(stream_hello(), SIZE_MAX, reading), c.want) << c.name << " " << int(reading);
        }
    auto body = cloud->requests().back().json();
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("model"), "deepseek-v4-flash");
    EXPECT_EQ(cloud->requests().back().header("authorization"), "Bearer device-token-1");
}

TEST_F(GatewayTest, ManagedStreamStallsStatusesAndADroppedReceiver)
{
    start();
    managed_default_route();
    // Silence after the head: the stall limit (shortened here) ends the stream; a failure.
    script("/v1/chat/completions", {stream({{content_event("a")}}, StreamEnding::Hang)});
    // The text says 60 seconds even with the shortened limit; the number in it does not follow the
    // setting. The chunk received before the silence is still delivered.
    EXPECT_EQ(stream_lines(stream_hello()), (std::vector<std::string>{"content:a", "error:流式响应卡死超过 60 秒"}));
    EXPECT_EQ(gateway->gateway_breaker().failures(), 1u);

    // Keep-alive comments more often than the limit keep it going.
    std::vector<BodyPiece> alive;
    // Four pauses of 400 ms make 1.6 s without an event. Each pause by itself has to stay below
    // the fixture's stall limit, since a comment line restarts the wait although it yields no
    // chunk.
    for (int i = 0; i < 4; ++i)
        alive.push_back({": keep-alive\n", std::chrono::milliseconds(400)});
    alive.push_back({content_event("late") + sse_done()});
    script("/v1/chat/completions", {stream(alive)});
    EXPECT_EQ(stream_lines(stream_hello()), (std::vector<std::string>{"content:late", "done"}));

    script("/v1/chat/completions", {text(503, std::string(300, 'x'))});
    auto failed = stream_lines(stream_hello());
    ASSERT_EQ(failed.size(), 1u);
    // The body of 300 characters is cut to 200 in the message.
    EXPECT_EQ(failed[0], "error:流式请求返回 HTTP 503 Service Unavailable: " + std::string(200, 'x'));
    EXPECT_EQ(gateway->gateway_breaker().failures(), 1u) << "the stream before succeeded, then 503 failed";
    script("/v1/chat/completions", {text(404, "nope")});
    EXPECT_EQ(stream_lines(stream_hello()), (std::vector<std::string>{"error:流式请求返回 HTTP 404 Not Found: nope"}));
    EXPECT_EQ(gateway->gateway_breaker().failures(), 1u) << "a 404 leaves the breaker";

    // The caller leaves after the first piece; the task ends quietly at its next one.
    CaptureLog log;
    // Enough pieces that the task still has some to deliver after the receiver has gone.
    std::vector<BodyPiece> many;
    for (int i = 0; i < 200; ++i)
        many.push_back({content_event("p")});
    many.push_back({sse_done()});
    script("/v1/chat/completions", {stream(many)});
    // Takes one chunk and then drops the receiver.
    EXPECT_EQ(stream_lines(stream_hello(), 1), (std::vector<std::string>{"content:p"}));
    // Gives the task time to notice the dropped receiver, so that a failure or an error event it
    // might cause would be there for the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gateway->gateway_breaker().failures(), 0u) << "the head's success, and no failure after the caller left";
    for (auto const& event : log.events())
        EXPECT_NE(event.level, log::Level::Error) << event.message;
    // Five streams ran: the stalled one, the one kept alive, 503, 404 and the abandoned one.
    // Failed and abandoned streams are logged too.
    EXPECT_EQ(rows("SELECT response_status FROM api_call_log").size(), 5u) << "one row per stream";
}

TEST_F(GatewayTest, TheReplayTriesQueuedRequestsAndGivesUpAfterThreeFailures)
{
    CaptureLog log;
    start();
    script("/v1/chat/completions", {reply(503, {{"e", 1}})});
    // Without retries inside the client one replay is one request, so the count of calls at the
    // end equals the count of replays.
    rebuild([](llm::LlmClientConfig& config) { config.max_retries = 0; });
    auto now = std::chrono::system_clock::now();
    // One second past the limit of 1800 s: it is dropped without a request being sent.
    gateway->degraded_queue().push({"old", json{{"model", "m"}}, now - std::chrono::seconds(1801), 0});
    // Young enough to outlive its retries on a loaded machine; the boundary itself (1800.9 s kept,
    // 1801 s dropped) is the queue's own test.
    gateway->degraded_queue().push({"young", json{{"model", "m"}}, now - std::chrono::seconds(1700), 0});
    gateway->raise_replay_signal();
    // Giving up is the last step for the young request, so once its event is there the earlier
    // events can be counted.
    tarvex::testing::eventually([&] { return !events_named(log, "降级队列请求达到重放上限，停止重试").empty(); });
    auto expired = events_named(log, "降级队列请求已过期（超过 TTL），丢弃不重放");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].fields.at("id"), "old");
    EXPECT_EQ(expired[0].fields.at("ttl_secs"), "1800");
    auto retried = events_named(log, "降级队列请求重放失败，退避后重试");
    // The first and second failures are each logged as a retry with attempts 1 and 2; the third is
    // logged as giving up instead, with attempts 3.
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried[0].fields.at("attempts"), "1");
    EXPECT_EQ(retried[1].fields.at("attempts"), "2");
    auto given_up = events_named(log, "降级队列请求达到重放上限，停止重试");
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].fields.at("id"), "young");
    EXPECT_EQ(given_up[0].fields.at("attempts"), "3");
    // All three calls are the young request's.
    EXPECT_EQ(gateway_calls(), 3u);
    EXPECT_EQ(gateway->degraded_queue().len(), 0u);
}


TEST_F(GatewayTest, AManagedStreamRenewsARefusedTokenOnce)
{
    start();
    managed_default_route();
    script("/auth/refresh", {[](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); }});
    // The refusal arrives as a plain answer before any event, so the stream can be opened again
    // and the receiver sees nothing of the 401.
    script("/v1/chat/completions", {reply(401, {{"error", "expired"}}), stream({{content_event("a") + sse_done()}})});
    EXPECT_EQ(stream_lines(stream_hello()), (std::vector<std::string>{"content:a", "done"}));
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u);
    EXPECT_EQ(rows("SELECT response_status FROM api_call_log"), (std::vector<std::vector<std::string>>{{"200"}}))
        << "one row, for the response the stream went on with";

    script("/v1/chat/completions", {reply(401, {{"error", "again"}})});
    // The same 401 now answers the resend as well, so the second refusal reaches the receiver as
    // its only chunk.
    EXPECT_EQ(stream_lines(stream_hello()),
              (std::vector<std::string>{R"(error:流式请求返回 HTTP 401 Unauthorized: {"error":"again"})"}));
    EXPECT_EQ(gateway->gateway_breaker().failures(), 0u) << "a refusal below 500 leaves the breaker";
}

TEST_F(GatewayTest, ATimeOutOfZeroSecondsEndsEveryExchangeAtOnce)
{
    start();
    managed_default_route();
    // Zero is taken as a limit of no time at all, not as "no limit".
    rebuild([](llm::LlmClientConfig& config) { config.timeout_secs = 0; });
    script("/v1/chat/completions", {reply(200, completion("never"))});
    auto answered = chat();
    EXPECT_TRUE(error_text(answered).starts_with("LLM 网关错误: 请求发送失败: ")) << error_text(answered);
    auto streamed = stream_lines(stream_hello());
    ASSERT_EQ(streamed.size(), 1u);
    // A stream that could not be sent has a prefix of its own, different from that of a
    // completion.
    EXPECT_TRUE(streamed[0].starts_with("error:流式请求失败: ")) << streamed[0];
    // The time is up before anything reaches the cloud, so the scripted answer is never used.
    EXPECT_EQ(gateway_calls(), 0u);
}

} // namespace
} // namespace tarvex::testing
