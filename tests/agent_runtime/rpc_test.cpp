/*
 * Checks the byte-exact contract between the desktop side and the agent host it launches, with
 * mostly table-driven tests that need no running process. Commands are encoded to single JSON
 * lines, and the bytes coming back pass through a stateful decoder whose buffer, flags and refusal
 * are examined between feeds. Further tests cover the process key, the launch rules, the exact
 * environment and inherited data of a child, and how the same launch divides into a spare and its
 * handover. The last group covers redaction, splitting and bounded storage of diagnostic output.
 * Expected texts and orders are compared literally, so a changed error message, variable order or
 * limit shows up here.
 */
#include "agent_runtime/diagnostics.hpp"
#include "agent_runtime/launch_config.hpp"
#include "agent_runtime/process_key.hpp"
#include "agent_runtime/rpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;

// The shortest value that passes the snapshot hash check: 64 lower-case hex digits. The process
// key tests vary its length, case and digits to get refusals.
std::string const hash64(64, 'a');

// Compares whole lines rather than parsed JSON, because key order and spacing are part of what is
// checked. The keys come out in alphabetical order, so id precedes message and message precedes
// type, whatever order the command's fields have.
TEST(RpcCommandBytes, TypedCommandsAreCompactSortedAndEndInALineFeed)
{
    struct Case {
        RuntimeRpcCommand command;
        std::string bytes;
    };
    // An empty Steer message is still written as an empty string, while Abort drops the text it
    // was given and GetState has no message member at all. The follow-up "a\nb" shows why one line
    // is one command: the line feed inside the text becomes a backslash and an n, and the sole raw
    // line feed is the terminator.
    Case const cases[] = {
        {{RuntimeRpcCommandKind::Prompt, "prompt-X", "hi"}, "{\"id\":\"prompt-X\",\"message\":\"hi\",\"type\":\"prompt\"}\n"},
        {{RuntimeRpcCommandKind::Steer, "s", ""}, "{\"id\":\"s\",\"message\":\"\",\"type\":\"steer\"}\n"},
        {{RuntimeRpcCommandKind::FollowUp, "f", "a\nb"}, "{\"id\":\"f\",\"message\":\"a\\nb\",\"type\":\"follow_up\"}\n"},
        {{RuntimeRpcCommandKind::Abort, "abort-1", "ignored"}, "{\"id\":\"abort-1\",\"type\":\"abort\"}\n"},
        {{RuntimeRpcCommandKind::GetState, "ready-1", ""}, "{\"id\":\"ready-1\",\"type\":\"get_state\"}\n"},
    };
    for (auto const& c : cases) {
        auto line = encode_rpc_command_line(c.command);
        ASSERT_TRUE(line) << c.bytes;
        EXPECT_EQ(*line, c.bytes);
    }
}

// Several rows break more than one rule, so the message tells which check ran first: object, then
// type, then id, then secret-named fields.
TEST(RpcCommandBytes, OfficialCommandChecksInOrder)
{
    struct Case {
        json command;
        std::string error;
    };
    // Type and id are both blank in the second row, and the type is what gets reported. A type of
    // 3 counts as missing just as blanks do. The Api-Key row has a valid type and id, which lets
    // it reach the secret check, and the message repeats the key as it was spelled.
    Case const cases[] = {
        {json::array(), "official Pi RPC command must be a JSON object"},
        {{{"type", "  "}, {"id", " "}}, "official Pi RPC command requires non-empty type"},
        {{{"type", 3}, {"id", "x"}}, "official Pi RPC command requires non-empty type"},
        {{{"type", "get_tree"}}, "official Pi RPC command requires non-empty id"},
        {{{"type", "get_tree"}, {"id", "x"}, {"Api-Key", "k"}},
         "host bridge protocol envelope contains forbidden secret field: Api-Key"},
        {{{"type", "prompt"}, {"id", ""}, {"message", "m"}}, "official Pi RPC command requires non-empty id"},
    };
    for (auto const& c : cases) {
        auto line = encode_official_rpc_command(c.command);
        ASSERT_FALSE(line) << c.command.dump();
        EXPECT_EQ(line.error().message(), c.error);
    }
    // Blanks around an id survive encoding, so a reply can be matched against the exact text that
    // was sent. Sorting reaches nested objects too: z is given as b, a and written as a, b.
    auto nested = encode_official_rpc_command({{"type", "t"}, {"id", " i "}, {"z", {{"b", 1}, {"a", 2}}}});
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, "{\"id\":\" i \",\"type\":\"t\",\"z\":{\"a\":2,\"b\":1}}\n");
}

// Upper case, hyphens, underscores and blanks make no difference to the comparison, but the whole
// key must match: "Access-Token" is refused while "tokens" and "secretRef" pass. Just the frame's
// own members are looked at, so a token inside data or message passes, and an array has no member
// names to check.
TEST(RpcSecretNames, WholeNormalisedKeyDecides)
{
    struct Case {
        json frame;
        std::string named; // empty: passes
    };
    // With three forbidden names in one frame the reported one is Authorization: the JSON object
    // iterates its keys in byte order, where upper-case A comes before the lower-case p and t.
    Case const cases[] = {
        {{{"api_key", 1}}, "api_key"},
        {{{"Api-Key", 1}}, "Api-Key"},
        {{{"ACCESS_TOKEN", 1}}, "ACCESS_TOKEN"},
        {{{"Set-Cookie", 1}}, "Set-Cookie"},
        {{{"client secret", 1}}, "client secret"},
        {{{"Access-Token", 1}}, "Access-Token"},
        {{{"password", 1}, {"Authorization", 2}, {"token", 3}}, "Authorization"},
        {{{"tokens", 1}, {"secretRef", 2}, {"auth", 3}}, ""},
        {{{"data", {{"token", "t"}}}, {"message", {{"password", "p"}}}}, ""},
        {json::array({{{"token", 1}}}), ""},
        {json::object(), ""},
    };
    for (auto const& c : cases) {
        auto checked = check_forbidden_secret_fields(c.frame);
        if (c.named.empty()) {
            EXPECT_TRUE(checked) << c.frame.dump();
            continue;
        }
        // The assertion has to stop the test here, since error() may be read only from a result
        // that failed.
        ASSERT_FALSE(checked) << c.frame.dump();
        EXPECT_EQ(checked.error().kind(), AppErrorKind::SecurityViolation);
        EXPECT_EQ(checked.error().message(), "host bridge protocol envelope contains forbidden secret field: " + c.named);
    }
}

// Prefixes include their underscore and are case-sensitive: "agent_" alone is an Agent event,
// while "tool" and "Agent_start" fall to Other. Retry and Session also take names that do not
// begin with retry_ or session_, such as auto_retry_start and entry_appended. A name that fits
// nothing is classified as Other and is not an error.
TEST(RpcEvents, KindsFollowTheTypePrefix)
{
    std::pair<char const*, RuntimeEventKind> const cases[] = {
        {"agent_end", RuntimeEventKind::Agent},
        {"agent_", RuntimeEventKind::Agent},
        {"message_update", RuntimeEventKind::Message},
        {"tool_execution_update", RuntimeEventKind::Tool},
        {"compaction_start", RuntimeEventKind::Compaction},
        {"retry_x", RuntimeEventKind::Retry},
        {"auto_retry_start", RuntimeEventKind::Retry},
        {"summarization_retry_end", RuntimeEventKind::Retry},
        {"queue_update", RuntimeEventKind::Queue},
        {"session_switch", RuntimeEventKind::Session},
        {"thinking_level_changed", RuntimeEventKind::Session},
        {"entry_appended", RuntimeEventKind::Session},
        {"thinking_level", RuntimeEventKind::Other},
        {"tool", RuntimeEventKind::Other},
        {"Agent_start", RuntimeEventKind::Other},
        {"frame_truncated", RuntimeEventKind::Other},
    };
    for (auto const& [type, kind] : cases)
        EXPECT_EQ(classify_runtime_event_type(type), kind) << type;
}

// The leading blank in the type is deliberate input: blanks matter when deciding whether a type is
// present, but the type is then stored and classified untrimmed. " message_update" therefore does
// not begin with message_ and ends up as Other, with the payload equal to the event that came in.
TEST(RpcEvents, EnvelopeKeepsTheEventAndRefusesOnesWithoutType)
{
    json event = {{"type", " message_update"}, {"id", "x"}};
    auto envelope = parse_runtime_event_type(event, "e", "chat", "bootstrap", 7, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->event_type, " message_update");
    EXPECT_EQ(envelope->kind, RuntimeEventKind::Other);
    EXPECT_EQ(envelope->payload, event);
    EXPECT_EQ(envelope->sequence, 7U);
    EXPECT_EQ(envelope->source, "pi");
    EXPECT_EQ(envelope->envelope_version, 1U);

    // An array, a blank type, a numeric type and an absent type share one refusal, so a caller
    // cannot tell them apart by message.
    for (json const& bad : {json::array({1}), json{{"type", "  "}}, json{{"type", 1}}, json{{"id", "x"}}}) {
        auto refused = parse_runtime_event_type(bad, "e", "c", "r", 1, "t");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "agent runtime event is missing string type");
    }
    // A reply is recognised by the exact lower-case type "response". An id neither makes an event
    // a reply nor is needed for one, so code that matches replies to requests must check the id
    // itself.
    EXPECT_FALSE(is_rpc_reply({{"type", "Response"}, {"id", "x"}}));
    EXPECT_FALSE(is_rpc_reply({{"type", "message_update"}, {"id", "x"}}));
    EXPECT_TRUE(is_rpc_reply({{"type", "response"}}));
}

// Feeds a chunk that is expected to be accepted. The decoder is passed by reference, so an
// unfinished line, the truncated flag and the skipped list stay visible to the test afterwards.
// Tests that expect a refusal call parse_rpc_frame directly.
std::vector<json> feed(RpcFrameDecoder& decoder, std::string_view chunk)
{
    auto frames = parse_rpc_frame(decoder, chunk);
    // The streamed message is evaluated only when the expectation fails, which is when refused
    // holds a value, so the dereference is valid.
    EXPECT_FALSE(decoder.refused) << decoder.refused->error.message();
    return frames;
}

TEST(RpcDecoder, SplitsLinesAcrossChunks)
{
    RpcFrameDecoder decoder;
    // Two lines are complete here, one ending in a line feed and one in carriage return and line
    // feed. The opening of the third stays in the buffer for the next chunk.
    auto first = feed(decoder, "{\"a\":1}\n{\"b\":2}\r\n{\"c\"");
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[1], json({{"b", 2}}));
    // The first bytes finish the pending line as {"c":3}, and both trailing carriage returns are
    // stripped. The two empty lines that follow give no frames, and the array is accepted as a
    // frame, which makes two.
    auto second = feed(decoder, ":3}\r\r\n\n\r\n[1,2]\n");
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0], json({{"c", 3}}));
    EXPECT_EQ(second[1], json::array({1, 2}));
    EXPECT_TRUE(decoder.buffer.empty());
    // The host writes a text cut inside an emoji as JSON.stringify does: its half reads as U+FFFD.
    auto cut = feed(decoder, "{\"delta\":\"today \\ud83d\"}\n");
    ASSERT_EQ(cut.size(), 1U);
    EXPECT_EQ(cut[0], json({{"delta", "today \uFFFD"}}));
}

// A refused line ends the reading; the frames before it stand, and what it still tells of the
// request it answers is kept.
TEST(RpcDecoder, ARefusedLineEndsTheReadingAfterTheFramesBeforeIt)
{
    // Nesting is bounded: 128 open brackets parse and 129 are refused as a serialization error.
    // The bound keeps a hostile or broken line from driving a parser arbitrarily deep.
    std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    std::string too_deep = std::string(129, '[') + std::string(129, ']');
    RpcFrameDecoder deep_decoder;
    EXPECT_EQ(feed(deep_decoder, deep_ok + "\n").size(), 1U);
    struct Case {
        std::string chunk;
        AppErrorKind kind;
        std::size_t frames; // before the refused line
        // The empty defaults let a row that names no request leave the last two members out, and
        // the comparison then demands that the decoder reports none either.
        std::optional<std::string> reply_id = {};
        std::optional<std::string> command = {};
    };
    // A line of blanks is refused, unlike an empty line, which is passed over. In the third row a
    // and b are delivered, "not json" ends the reading, and c is never seen although it is valid.
    // Two values on one line count as a broken line, not as two frames.
    Case const cases[] = {
        {"   \n", AppErrorKind::Serialization, 0},
        {"not json\n{\"a\":1}\n", AppErrorKind::Serialization, 0},
        {"{\"a\":1}\n{\"b\":2}\nnot json\n{\"c\":3}\n", AppErrorKind::Serialization, 2},
        {"{\"a\":1} {\"b\":2}\n", AppErrorKind::Serialization, 0},
        {too_deep + "\n", AppErrorKind::Serialization, 0},
        {"{\"a\":\"\xff\"}\n", AppErrorKind::Serialization, 0},
        {"{\"a\":1}\n{\"Access-Token\":1}\n", AppErrorKind::SecurityViolation, 1},
        // A reply names its request however it fails: cut short, bytes that are not UTF-8, a
        // secret-named member.
        {"{\"a\":1}\n{\"type\":\"response\",\"id\":\"r-1\",\"command\":\"get_state\",\"data\":{\n",
         AppErrorKind::Serialization, 1, "r-1", "get_state"},
        {"{\"id\":\"r-2\",\"data\":\"\xff\",\"type\":\"response\"}\n", AppErrorKind::Serialization, 0, "r-2"},
        {"{\"type\":\"response\",\"id\":\"r-3\",\"apiKey\":\"k\"}\n", AppErrorKind::SecurityViolation, 0, "r-3"},
        // Only a reply with a text id answers a request.
        {"{\"type\":\"message_update\",\"id\":\"r-4\",\n", AppErrorKind::Serialization, 0},
        {"{\"type\":\"response\",\"id\":4,\n", AppErrorKind::Serialization, 0},
        {"{\"type\":\"response\",\"id\":\"\xff\",\n", AppErrorKind::Serialization, 0},
    };
    for (auto const& c : cases) {
        // Keeps the trace short for the deeply nested row, which is over 250 bytes long.
        SCOPED_TRACE(c.chunk.substr(0, 40));
        RpcFrameDecoder decoder;
        auto frames = parse_rpc_frame(decoder, c.chunk);
        EXPECT_EQ(frames.size(), c.frames);
        ASSERT_TRUE(decoder.refused);
        EXPECT_EQ(decoder.refused->error.kind(), c.kind);
        EXPECT_FALSE(decoder.refused->error.message().empty());
        EXPECT_EQ(decoder.refused->reply_id, c.reply_id);
        EXPECT_EQ(decoder.refused->command, c.command);
        EXPECT_TRUE(parse_rpc_frame(decoder, "{\"later\":1}\n").empty()) << "nothing is read after it";
        // The refusal stays set and later input is not stored, so a refused decoder cannot grow
        // while its owner goes on feeding it.
        EXPECT_TRUE(decoder.buffer.empty());
    }
    // A line completed across chunks is refused the same way.
    RpcFrameDecoder split;
    // The first feed returns a and holds back {"type":"resp. The second completes the line, whose
    // trailing comma makes it invalid JSON, yet its id is recovered from the joined text. The
    // valid b after it is not read.
    EXPECT_EQ(feed(split, "{\"a\":1}\n{\"type\":\"resp").size(), 1U);
    EXPECT_EQ(parse_rpc_frame(split, "onse\",\"id\":\"r-5\",}\n{\"b\":2}\n").size(), 0U);
    ASSERT_TRUE(split.refused);
    EXPECT_EQ(split.refused->reply_id, "r-5");
}

// The limit counts the bytes of the line without its line feed. Going over it is milder than a
// refusal: the line is dropped, truncated is set, and reading goes on with the next line of the
// same chunk.
TEST(RpcDecoder, LineAtTheLimitIsParsedOneByteMoreIsDropped)
{
    // The two quotes are part of the count, so the result is a valid JSON string of exactly the
    // requested size. The argument must be at least 2, or the unsigned subtraction wraps.
    auto line_of = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
    RpcFrameDecoder decoder;
    auto at_limit = feed(decoder, line_of(max_rpc_frame_bytes) + "\n");
    EXPECT_EQ(at_limit.size(), 1U);
    EXPECT_FALSE(decoder.truncated);

    auto over = feed(decoder, line_of(max_rpc_frame_bytes + 1) + "\n{\"after\":1}\n");
    EXPECT_TRUE(decoder.truncated);
    ASSERT_EQ(over.size(), 1U);
    EXPECT_EQ(over[0], json({{"after", 1}}));
    feed(decoder, "{\"next\":1}\n");
    EXPECT_FALSE(decoder.truncated) << "the flag belongs to one feed";
}

// Uses a limit of 10 bytes so that the arithmetic can be followed by hand. The decoder has to
// remember between feeds that it is inside a dropped line, or the tail of that line would be
// parsed as a frame of its own.
TEST(RpcDecoder, UnfinishedLineGrowingPastTheLimitIsDroppedUntilItsLineFeed)
{
    RpcFrameDecoder decoder;
    decoder.max_frame_bytes = 10;
    // The 7 bytes of the first line make a frame and 6 bytes stay pending, below the limit.
    EXPECT_TRUE(feed(decoder, "{\"a\":1}\n123456").size() == 1);
    EXPECT_FALSE(decoder.truncated);
    // Five more bytes bring the pending line to 11, one over the limit, so it is dropped before
    // its end has been seen.
    EXPECT_TRUE(feed(decoder, "78901").empty());
    EXPECT_TRUE(decoder.truncated);
    EXPECT_TRUE(feed(decoder, "more of it").empty());
    EXPECT_FALSE(decoder.truncated) << "reported once";
    // "end" still belongs to the dropped line. Its line feed closes the skip, and b is the first
    // line to be parsed again.
    auto after = feed(decoder, "end\n{\"b\":2}\n");
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0], json({{"b", 2}}));

    RpcFrameDecoder chunked;
    chunked.max_frame_bytes = 10;
    // Both 11-byte lines are dropped whole within a single chunk, leaving a and b.
    auto mixed = feed(chunked, "{\"a\":1}\n01234567890\n01234567890\n{\"b\":2}\n");
    EXPECT_TRUE(chunked.truncated);
    EXPECT_EQ(mixed.size(), 2U);
}

// A dropped line keeps its head and its place among the feed's frames, on each way a line is
// dropped: whole in one chunk, grown past the limit in the buffer, unfinished at a chunk's end.
TEST(RpcDecoder, ADroppedLineKeepsItsHeadAndItsPlace)
{
    using Skips = std::vector<std::pair<std::size_t, std::string>>;
    // Copies the skips into plain pairs, so that a whole list can be compared and printed at once.
    // The position is the number of frames the same feed returned before the dropped line.
    auto skips = [](RpcFrameDecoder const& decoder) {
        Skips seen;
        for (auto const& skipped : decoder.skipped)
            seen.emplace_back(skipped.position, skipped.head);
        return seen;
    };
    RpcFrameDecoder decoder;
    decoder.max_frame_bytes = 10;
    // The middle line has 12 bytes against a limit of 10. One frame was delivered before it, hence
    // position 1.
    EXPECT_EQ(feed(decoder, "{\"a\":1}\n{\"type\":\"x\"}\n{\"b\":2}\n").size(), 2U);
    EXPECT_EQ(skips(decoder), (Skips{{1, "{\"type\":\"x\"}"}}));
    EXPECT_EQ(feed(decoder, "{\"c\":3}\n{\"type\"").size(), 1U);
    EXPECT_TRUE(skips(decoder).empty()) << "the skips belong to one feed";
    // Seven bytes were pending and 13 arrive, which passes the limit while the line is in the
    // buffer. The head joins both pieces, and the position is 0 because this feed has returned no
    // frame, although the one before it did.
    EXPECT_TRUE(feed(decoder, ":\"agent_end\",").empty());
    EXPECT_EQ(skips(decoder), (Skips{{0, "{\"type\":\"agent_end\","}}));
    // The opening bytes end the earlier dropped line and d is delivered. The 19 bytes left without
    // a line feed are already over the limit, so they are reported at the end of this chunk, at
    // position 1.
    EXPECT_EQ(feed(decoder, "\"m\":1}\n{\"d\":4}\n{\"id\":\"r-1\",\"type\":").size(), 1U);
    EXPECT_EQ(skips(decoder), (Skips{{1, "{\"id\":\"r-1\",\"type\":"}}));

    RpcFrameDecoder long_line;
    long_line.max_frame_bytes = 10;
    // The head has its own bound, separate from max_frame_bytes: it may be longer than a small
    // frame limit, but of a very long line only the first skipped_frame_head_bytes are kept.
    feed(long_line, std::string(3 * skipped_frame_head_bytes, 'x') + "\n");
    ASSERT_EQ(long_line.skipped.size(), 1U);
    EXPECT_EQ(long_line.skipped[0].head, std::string(skipped_frame_head_bytes, 'x'));
}

// A line cut for its length leaves nothing of its size behind, however it ends: the buffer
// that held it while it grew is let go, and so is that of a long line that was taken whole.
TEST(RpcDecoder, NothingOfALongLinesSizeStaysInTheBuffer)
{
    std::string const piece(16 << 10, 'x');
    struct Case {
        char const* name;
        std::size_t bytes; // of the line, fed in the reader's pieces before its end
        std::string end;
        std::size_t frames;
    };
    Case const cases[] = {
        {"cut, then a frame", max_rpc_frame_bytes + piece.size(), "\"\n{\"b\":2}\n", 1},
        {"cut, then an unfinished frame", max_rpc_frame_bytes + piece.size(), "\"\n{\"b\":", 0},
        {"cut, its end in a later piece", max_rpc_frame_bytes + piece.size(), "xx", 0},
        {"taken whole", max_rpc_frame_bytes / 2, "\"\n", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RpcFrameDecoder decoder;
        // The opening quote starts the long line and counts as its first byte, which is why the
        // loop below starts at 1.
        feed(decoder, "{\"a\":1}\n\"");
        bool cut = false;
        for (std::size_t fed = 1; fed < c.bytes; fed += piece.size()) {
            feed(decoder, piece);
            // The truncated flag is reset by the next feed, so it has to be collected on the way.
            cut = cut || decoder.truncated;
        }
        EXPECT_EQ(feed(decoder, c.end).size(), c.frames);
        EXPECT_EQ(cut, c.bytes > max_rpc_frame_bytes);
        // Asks for capacity, not size, because clearing or erasing a std::string usually keeps its
        // allocation. In the "xx" row the dropped line is still open, and the memory must be gone
        // even so.
        EXPECT_LT(decoder.buffer.capacity(), std::size_t(1) << 20);
    }
}

// A head is cut at an arbitrary byte, so it cannot be read as a complete JSON document. A member
// is reported only if its string value is closed within the head and it belongs to the frame
// itself; update_type is the one exception, read one level down from assistantMessageEvent.
TEST(RpcDecoder, ACutFramesHeadTellsItsTopLevelTexts)
{
    struct Case {
        char const* head;
        std::optional<std::string> type;
        std::optional<std::string> id;
        std::optional<std::string> command;
        std::optional<std::string> update_type = {};
    };
    // For the cut value "respo the type stays unset while the id before it is still reported, so a
    // partial text is never taken for a name. A number, null or array in place of a text gives
    // nothing, type2 is not type, and a head that starts with an array or is empty gives an empty
    // label rather than an error.
    Case const cases[] = {
        {R"({"type":"agent_end","messages":[{"role":"assistant","content":"xx)", "agent_end", {}, {}},
        // An update's own type, not one nested deeper or of another member.
        {R"({"type":"message_update","assistantMessageEvent":{"type":"text_end","contentIndex":0,"content":"xx)",
         "message_update", {}, {}, "text_end"},
        {R"({"type":"message_update","assistantMessageEvent":{"partial":{"type":"x"},"contentIndex":0,"type":"text_delta","delta":"x)",
         "message_update", {}, {}, "text_delta"},
        {R"({"type":"message_update","assistantMessageEvent":{"contentIndex":0,"delta":"xx)", "message_update", {}, {}, {}},
        {R"({"message":{"type":"text_end"},"assistantMessageEvent":{"contentIndex":1,"type":"thinking_delta")",
         {}, {}, {}, "thinking_delta"},
        {R"({"type":"agent_end")", "agent_end", {}, {}},
        {R"({"id":"get-1","type":"response","command":"get_messages","success":true,"data":{"messages":[{"type":"x)",
         "response", "get-1", "get_messages"},
        // Nested members are not the frame's.
        {R"({"data":{"id":"inner","type":"agent_end"},"id":"outer","type":"respo)", {}, "outer", {}},
        {R"({"messages":[{"type":"agent_end"}],"willRetry":false,"type":)", {}, {}, {}},
        {R"({"type":"agent_e)", {}, {}, {}},
        {R"({"type":1,"id":null,"command":["x"],"type2":"agent_end")", {}, {}, {}},
        {R"(["agent_end","type")", {}, {}, {}},
        {"not json", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        auto label = read_skipped_frame_head(c.head);
        EXPECT_EQ(label.type, c.type);
        EXPECT_EQ(label.id, c.id);
        EXPECT_EQ(label.command, c.command);
        EXPECT_EQ(label.update_type, c.update_type);
    }
}

// Blank text is refused, but accepted text is stored untrimmed: " chat " keeps its blanks and is a
// different key from "chat".
TEST(ProcessKey, FieldsAreCheckedAndKeptAsPassed)
{
    auto key = new_runtime_process_key(" chat ", "/w", "anthropic", std::nullopt, hash64);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->chat_session_id, " chat ");
    // The first row fixes the tuple type that the braced rows take. They fail on an empty chat, a
    // blank directory, a tab as provider, a hash of 63 digits, an upper-case hash and a last digit
    // that is not hex.
    for (auto const& [chat, cwd, provider, hash] :
         {std::tuple{"", "/w", "p", hash64}, {"c", " ", "p", hash64}, {"c", "/w", "\t", hash64},
          {"c", "/w", "p", std::string(63, 'a')}, {"c", "/w", "p", std::string(64, 'A')},
          {"c", "/w", "p", std::string(63, 'a') + "g"}}) {
        auto refused = new_runtime_process_key(chat, cwd, provider, std::nullopt, hash);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "process key fields must be non-empty and include a valid snapshot hash");
    }
    // An absent fourth field and an empty one are distinct keys, and the directory is compared
    // with case. Treating the first two as equal would let a launch reuse a process started for
    // another key.
    auto a = *new_runtime_process_key("c", "/w", "p", std::nullopt, hash64);
    auto b = *new_runtime_process_key("c", "/w", "p", std::string(), hash64);
    auto c = *new_runtime_process_key("c", "/W", "p", std::nullopt, hash64);
    EXPECT_FALSE(runtime_process_key_eq(a, b));
    EXPECT_FALSE(runtime_process_key_eq(a, c));
    EXPECT_TRUE(runtime_process_key_eq(a, clone_runtime_process_key(a)));
    EXPECT_NE(RuntimeProcessKeyHash{}(a), RuntimeProcessKeyHash{}(b));
}

// A configuration that passes all the launch checks, returned by value so that a test can spoil
// one field without affecting the next row. The control token has 32 characters, the shortest
// length accepted here, and the optional members are left unset.
SidecarLaunchConfig valid_config()
{
    SidecarLaunchConfig config;
    config.node_path = "/opt/node/bin/node";
    config.host_script_path = "/opt/app/agent-runtime/host.mjs";
    config.data_dir = "/data/agent-runtime";
    config.control_endpoint = "unix:///run/tarvex/control.sock";
    config.control_token = std::string(32, 't');
    config.response_locale = "zh-CN";
    config.timeout_ms = 20000;
    return config;
}

// Changes one field of a valid configuration per row and compares the exact message. The rows that
// expect no error mark where a rule stops.
TEST(LaunchConfig, RulesInOrder)
{
    using Mutate = void (*)(SidecarLaunchConfig&);
    struct Case {
        Mutate mutate;
        std::string error; // empty: valid
    };
    std::string const explicit_text = "sidecar launch paths, control endpoint, and timeout must be explicit";
    // A blank endpoint gets the general message instead of the scheme message, so presence is
    // checked before the scheme. The keeper path may be left unset but must be absolute once
    // given. Locale and scheme are compared exactly, which is why "en-US " and "UNIS" style
    // variations of case fail. The module entry may be a relative name, while the Python path
    // entry must be absolute.
    Case const cases[] = {
        {[](SidecarLaunchConfig&) {}, ""},
        {[](SidecarLaunchConfig& c) { c.control_token = std::string(31, 't'); }, explicit_text},
        {[](SidecarLaunchConfig& c) { c.timeout_ms = 0; }, explicit_text},
        {[](SidecarLaunchConfig& c) { c.data_dir = "data"; }, explicit_text},
        {[](SidecarLaunchConfig& c) { c.control_endpoint = "   "; }, explicit_text},
        {[](SidecarLaunchConfig& c) { c.keeper_path = "tarvex-keeper"; }, explicit_text},
        {[](SidecarLaunchConfig& c) { c.keeper_path = "/opt/tarvex/tarvex-keeper"; }, ""},
        {[](SidecarLaunchConfig& c) { c.session_path = "s.jsonl"; }, "existing agent session path must be absolute"},
        {[](SidecarLaunchConfig& c) { c.response_locale = "en-us"; }, "sidecar response locale must be zh-CN or en-US"},
        {[](SidecarLaunchConfig& c) { c.response_locale = "en-US "; }, "sidecar response locale must be zh-CN or en-US"},
        {[](SidecarLaunchConfig& c) { c.response_locale = "en"; }, "sidecar response locale must be zh-CN or en-US"},
        {[](SidecarLaunchConfig& c) { c.doc_ai_env["DOC_AI_MODULE"] = "m"; }, "sidecar doc-ai environment contains an unsupported entry"},
        {[](SidecarLaunchConfig& c) { c.doc_ai_env["TARVEX_DOC_AI_MODULE"] = " "; }, "sidecar doc-ai environment contains an unsupported entry"},
        {[](SidecarLaunchConfig& c) { c.doc_ai_env["TARVEX_DOC_AI_MODULE"] = "rel.module"; }, ""},
        {[](SidecarLaunchConfig& c) { c.doc_ai_env["TARVEX_DOC_AI_PYTHONPATH"] = "lib"; }, "sidecar doc-ai paths must be absolute"},
        {[](SidecarLaunchConfig& c) { c.control_endpoint = "unix:/x"; }, "sidecar control endpoint must use unix:// or npipe://"},
        {[](SidecarLaunchConfig& c) { c.control_endpoint = "UNIX://x"; }, "sidecar control endpoint must use unix:// or npipe://"},
        {[](SidecarLaunchConfig& c) { c.control_endpoint = "tcp://x"; }, "sidecar control endpoint must use unix:// or npipe://"},
        {[](SidecarLaunchConfig& c) { c.control_endpoint = "npipe://./pipe/x"; }, ""},
    };
    for (auto const& c : cases) {
        auto config = valid_config();
        c.mutate(config);
        auto checked = validate_sidecar_launch(config);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }
}

// Compares the environment as an ordered list, so an extra, missing or moved variable fails.
// Variables from the host process reach the child only through a fixed list of names.
TEST(LaunchConfig, ChildEnvironmentIsTheAllowListThenTheRuntimeVariables)
{
    // Ends with a null pointer, as the process environment on POSIX does. Path differs from PATH
    // in case and is dropped, as are NODE_OPTIONS, the proxy and TARVEX_DATA. An empty LANG is
    // passed on, and the TMPDIR value that is not UTF-8 is left out.
    char const* host[] = {"PATH=/usr/bin", "Path=/wrong", "HOME=/home/u", "NODE_OPTIONS=--inspect",
                          "HTTPS_PROXY=http://p", "TARVEX_DATA=1", "LANG=", "TMPDIR=/tmp/\xff", nullptr};
    auto config = valid_config();
    config.skill_paths = {"/s/one", "/s/two"};
    config.provider_account_map = {{"openai", "acct-1"}, {"anthropic", "acct-2"}};
    config.provider_configs = {{"openai", json{{"baseUrl", "https://x"}}}};
    config.doc_ai_env = {{"TARVEX_DOC_AI_PYTHON", "/py/bin/python3"}, {"TARVEX_DOC_AI_MODULE", "docai"}};
    config.session_path = "/data/sessions/s.jsonl";
    config.managed_provider_config = json{{"model", "m"}};
    config.permission_mode = ChatPermissionMode::AutoReview;
    config.keeper_path = "/opt/tarvex/tarvex-keeper";
    config.cache_dir = "/home/u/.cache/tarvex/agent-runtime";
    auto command_line = build_runtime_command(config, "/work/project", host);
    ASSERT_TRUE(command_line);
    EXPECT_EQ(command_line->program, config.node_path);
    EXPECT_EQ(command_line->keeper, config.keeper_path) << "the host's tree starts under the keeper";
    // Node's options come before the script: Node reads its own options only there.
    EXPECT_EQ(command_line->arguments,
              (std::vector<std::string>{"--use-system-ca",
                                        "--max-old-space-size=" + std::to_string(runtime_host_heap_limit_mib),
                                        "--min-semi-space-size=" + std::to_string(runtime_host_semi_space_mib),
                                        config.host_script_path.string()}));
    EXPECT_EQ(command_line->working_directory, fs::path("/work/project"));
    EXPECT_EQ(command_line->standard_error, child::StreamMode::Pipe);
    // LANG comes before HOME although the host array has them the other way round: the allow list
    // sets the order, not the host. Account names and doc-ai entries come out sorted, so anthropic
    // precedes openai and MODULE precedes PYTHON. Descriptors 3 and 4 are the first after the
    // standard streams and must match the order of inherited_data.
    std::vector<std::string> const expected = {
        "PATH=/usr/bin",
        "LANG=",
        "HOME=/home/u",
        // Node's compile cache, the host's and its tools', and the extensions' stay in the program's cache.
        "NODE_COMPILE_CACHE=/home/u/.cache/tarvex/agent-runtime/node-compile-cache",
        "TARVEX_AGENT_JITI_CACHE=/home/u/.cache/tarvex/agent-runtime/jiti",
        "TARVEX_AGENT_CWD=/work/project",
        "TARVEX_AGENT_DATA_DIR=/data/agent-runtime",
        "TARVEX_AGENT_CONTROL_FD=3",
        "TARVEX_PROVIDER_ACCOUNT_MAP={\"anthropic\":\"acct-2\",\"openai\":\"acct-1\"}",
        "TARVEX_PROVIDER_CONFIGS={\"openai\":{\"baseUrl\":\"https://x\"}}",
        "TARVEX_RESPONSE_LOCALE=zh-CN",
        "TARVEX_PERMISSION_MODE=auto_review",
        "TARVEX_PROVIDER_STALL_MS=60000",
        "TARVEX_AGENT_RESOURCE_PATHS_FD=4",
        "TARVEX_AGENT_PARENT_PID=" + std::to_string(::getpid()),
        "TARVEX_DOC_AI_MODULE=docai",
        "TARVEX_DOC_AI_PYTHON=/py/bin/python3",
        "TARVEX_AGENT_SESSION_PATH=/data/sessions/s.jsonl",
        "TARVEX_MANAGED_PROVIDER_CONFIG={\"model\":\"m\"}",
    };
    EXPECT_EQ(command_line->environment, expected);
    // The channel's settings come on the first handed descriptor, never in the environment; the
    // path lists, which grow with the user's skills, on the second.
    ASSERT_EQ(command_line->inherited_data.size(), 2U);
    EXPECT_EQ(json::parse(command_line->inherited_data[0]),
              (json{{"endpoint", "unix:///run/tarvex/control.sock"}, {"token", std::string(32, 't')}}));
    // Path lists that were not configured are still present as empty arrays, so the reader finds
    // all four names.
    EXPECT_EQ(json::parse(command_line->inherited_data[1]),
              (json{{"TARVEX_ADDITIONAL_EXTENSION_PATHS", json::array()},
                    {"TARVEX_ADDITIONAL_SKILL_PATHS", {"/s/one", "/s/two"}},
                    {"TARVEX_ADDITIONAL_PROMPT_PATHS", json::array()},
                    {"TARVEX_ADDITIONAL_THEME_PATHS", json::array()}}));

    // A POSIX path may hold any byte except zero, but JSON text must be UTF-8. The build fails
    // instead of handing over a path that was silently changed.
    config.theme_paths = {fs::path("/t/\xff")};
    auto refused = build_runtime_command(config, "/w", host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Serialization);
    EXPECT_EQ(permission_mode_text(ChatPermissionMode::FullAccess), "full_access");
    EXPECT_EQ(permission_mode_text(ChatPermissionMode::Custom), "custom");
}

// A spare is started with what every launch shares; everything else of the session, and the
// control channel's settings, come with the handover, never in the spare's environment.
TEST(LaunchConfig, ASpareHasTheSharedPartAndTheHandoverTheSessionsPart)
{
    char const* host[] = {"PATH=/usr/bin", "HOME=/home/u", "NODE_OPTIONS=--inspect", nullptr};
    auto config = valid_config();
    config.keeper_path = "/opt/tarvex/tarvex-keeper";
    config.session_path = "/data/sessions/s.jsonl";
    config.doc_ai_env = {{"TARVEX_DOC_AI_MODULE", "docai"}};
    config.skill_paths = {"/data/skills/a", "/data/skills/b"};
    auto command = build_runtime_command(config, "/work/project", host);
    ASSERT_TRUE(command);
    // The split starts from the finished direct launch, so both ways of starting share one source
    // for their values.
    auto launch = spare_host_launch(config, *command);
    ASSERT_TRUE(launch);

    auto const& spare = launch->spare;
    EXPECT_EQ(spare.program, command->program);
    EXPECT_EQ(spare.keeper, command->keeper);
    // The flag goes last, behind the script path, so it reaches the script and is not taken as one
    // of Node's own options.
    auto arguments = command->arguments;
    arguments.push_back("--spare");
    EXPECT_EQ(spare.arguments, arguments);
    // The project directory is not part of a spare. It starts in the data directory, and the
    // session's directory arrives as cwd in the handover.
    EXPECT_EQ(spare.working_directory, config.data_dir);
    EXPECT_TRUE(spare.inherited_data.empty());
    EXPECT_EQ(spare.environment, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u",
                                                           "TARVEX_AGENT_DATA_DIR=/data/agent-runtime",
                                                           "TARVEX_AGENT_PARENT_PID=" + std::to_string(::getpid())}));

    ASSERT_TRUE(launch->handover.ends_with("\n"));
    // JSON escapes line feeds inside texts, so the single raw one at the end can mark the end of
    // the message.
    ASSERT_EQ(launch->handover.find('\n'), launch->handover.size() - 1) << "one line";
    auto handover = json::parse(launch->handover);
    EXPECT_EQ(handover.at("cwd"), "/work/project");
    EXPECT_EQ(handover.at("control"), json::parse(command->inherited_data.at(0)));
    EXPECT_EQ(handover.at("resourcePaths"), json::parse(command->inherited_data.at(1)));
    EXPECT_EQ(handover.at("resourcePaths").at("TARVEX_ADDITIONAL_SKILL_PATHS"), json::array({"/data/skills/a", "/data/skills/b"}));
    auto const& env = handover.at("env");
    EXPECT_EQ(env.at("TARVEX_AGENT_CWD"), "/work/project");
    EXPECT_EQ(env.at("TARVEX_AGENT_SESSION_PATH"), "/data/sessions/s.jsonl");
    EXPECT_EQ(env.at("TARVEX_DOC_AI_MODULE"), "docai");
    // These belong to the running spare already, or name descriptors that a spare was never given,
    // so the handover must not carry them.
    for (auto const* shared : {"TARVEX_AGENT_DATA_DIR", "TARVEX_AGENT_PARENT_PID", "TARVEX_AGENT_CONTROL_FD",
                               "TARVEX_AGENT_RESOURCE_PATHS_FD", "PATH"})
        EXPECT_FALSE(env.contains(shared)) << shared;
    // Every session variable of the direct start is in the handover.
    for (auto const& entry : command->environment) {
        // For "TARVEX_AGENT_CWD=/work/project" the name has 16 characters and the value starts at
        // index 17, past the equals sign. Splitting at the first equals sign keeps any later one
        // inside the value.
        auto const name = entry.substr(0, entry.find('='));
        if (name.starts_with("TARVEX_") && std::ranges::find(spare.environment, entry) == spare.environment.end() &&
            name != "TARVEX_AGENT_CONTROL_FD" && name != "TARVEX_AGENT_RESOURCE_PATHS_FD") {
            // Looking the name up with a default makes a missing variable a reported mismatch
            // instead of an exception that ends the loop.
            EXPECT_EQ(env.value(name, ""), entry.substr(name.size() + 1)) << name;
        }
    }

    // A spare may be used for a launch only if both need the same shared part. Another data
    // directory changes the spare's environment and its working directory, so that spare does not
    // fit.
    EXPECT_TRUE(same_spare_launch(spare, launch->spare));
    auto elsewhere = config;
    elsewhere.data_dir = "/data/other";
    auto other_command = build_runtime_command(elsewhere, "/work/project", host);
    ASSERT_TRUE(other_command);
    auto other = spare_host_launch(elsewhere, *other_command);
    ASSERT_TRUE(other);
    EXPECT_FALSE(same_spare_launch(spare, other->spare));
}

// One match replaces the entire line, so nothing around a secret is left behind. The listed words
// match in any case, whereas the token is searched for as an exact text anywhere in the line.
// Lines that do not match come back byte for byte, including bytes that are not UTF-8 and a
// missing line feed.
TEST(Diagnostics, LinesHoldingSecretsAreReplacedWhole)
{
    std::string const token = "0123456789abcdef0123456789abcdef";
    std::pair<std::string, bool> const cases[] = {
        {"Authorization: Bearer x\n", true},
        {"APIKEY=1\n", true},
        {"Refresh_Token here\n", true},
        {"set-cookie: a\n", true},
        {"Client_Secret\n", true},
        {"capabilityToken=1\n", true},
        {"my PASSWORD\n", true},
        {"uses api-key\n", false},
        {"ends with bearer\n", false},
        {"token " + token + " in context\n", true},
        {"token " + std::string("0123456789ABCDEF0123456789abcdef") + "\n", false},
        {"bytes \xff\xfe kept\n", false},
        {"tail", false},
    };
    for (auto const& [line, redacted] : cases)
        EXPECT_EQ(redact_diagnostic(line, token), redacted ? std::string(redacted_diagnostic_line) : line) << line;
}

// The bound applies to what stays unfinished after a feed, not to the length of a complete line.
TEST(Diagnostics, SplitterBoundsAnUnfinishedLine)
{
    DiagnosticLineSplitter splitter("t0ken-t0ken-t0ken-t0ken-t0ken-t0ken");
    std::string const block(4096, 'x');
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(splitter.feed(block).empty()) << "pending holds exactly 16384 bytes after read " << i + 1;
    // Pending text would grow from 16384 to 20480 bytes. All of it is given up for one placeholder
    // line, and the splitter starts again with nothing pending.
    auto fifth = splitter.feed(block);
    ASSERT_EQ(fifth.size(), 1U);
    EXPECT_EQ(fifth[0], redacted_oversized_diagnostic_line);
    auto rest = splitter.feed("yy\nok\npassword\nlast");
    ASSERT_EQ(rest.size(), 3U);
    EXPECT_EQ(rest[0], "yy\n") << "the rest of the long line is a line of its own";
    EXPECT_EQ(rest[1], "ok\n");
    EXPECT_EQ(rest[2], redacted_diagnostic_line);
    // Text without a line feed is held back until finish, so the owner must call it when the
    // stream ends or lose the last line.
    EXPECT_EQ(splitter.finish(), std::vector<std::string>{"last"});

    DiagnosticLineSplitter long_line("t0ken-t0ken-t0ken-t0ken-t0ken-t0ken");
    EXPECT_TRUE(long_line.feed(std::string(16'000, 'a')).empty());
    // With 16000 bytes pending, another 1000 and a line feed make 17001. That is more than 16384,
    // but the line is complete within this feed and is therefore returned intact.
    auto kept = long_line.feed(std::string(1'000, 'a') + "\n");
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].size(), 17'001U) << "a complete long line is kept as a line";
}

TEST(Diagnostics, BufferKeepsTheLastBytes)
{
    DiagnosticsBuffer buffer;
    buffer.push("A");
    buffer.push(std::string(diagnostics_capacity_bytes, 'b'));
    EXPECT_EQ(buffer.contents(), std::string(diagnostics_capacity_bytes, 'b')) << "32769 bytes leave the last 32768";
    // Four new bytes push out the four oldest, so the size stays at the capacity and the text
    // still runs on from a b into the new line.
    buffer.push("end\n");
    auto contents = buffer.contents();
    EXPECT_EQ(contents.size(), diagnostics_capacity_bytes);
    EXPECT_TRUE(contents.ends_with("bend\n"));
}

} // namespace
} // namespace tarvex::agent_runtime
