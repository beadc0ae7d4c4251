// Control frames over a real connection: the size limit, several requests in one write, blank
// lines, the envelope's strict form, cut replies and the fallback, and leases freed on close.

#include <limits>

#include "agent_control/control_fixture.hpp"
#include "agent_control/frames.hpp"
#include "agent_control/registry_tool_adapter.hpp"
#include "core/cut_note.hpp"
#include "core/json_write.hpp"

namespace tarvex::agent_control::test {
namespace {

TEST(ControlFrames, TheEnvelopeIsReadStrictly)
{
    struct Case {
        std::string frame;
        bool valid;
    };
    Case const cases[] = {
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m"})", true},
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m","params":{"a":1}})", true},
        {R"(["1",1,"t","m"])", true},
        {R"(["1",1,"t","m",{"a":1}])", true},
        {R"(["1",1,"t"])", false},
        {R"(["1",1,"t","m",null,6])", false},
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m","extra":1})", false},
        {R"({"id":"1","id":"2","protocolVersion":1,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t"})", false},
        {R"({"id":1,"protocolVersion":1,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":1.0,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":1e0,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":-1,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":4294967296,"capabilityToken":"t","method":"m"})", false},
        {R"({"id":"1","protocolVersion":4294967295,"capabilityToken":"t","method":"m"})", true},
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m"} x)", false},
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m"}  )", true},
        {"{\"id\":\"\xff\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\"}", false},
        // A text the host cut inside an emoji, as JSON.stringify writes it.
        {R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m","params":{"q":"today \ud83d"}})", true},
        {"null", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_control_request(c.frame).has_value(), c.valid) << c.frame;
    auto absent = read_control_request(R"({"id":"1","protocolVersion":1,"capabilityToken":"t","method":"m"})");
    EXPECT_TRUE(absent->params.is_null());
}

TEST(ControlFrames, RepliesKeepTheirKeyOrderAndLeaveAbsentMembersOut)
{
    EXPECT_EQ(serialize_control_reply(invalid_frame_reply()), R"({"id":"","ok":false,"error":"invalid_request"})");
    ControlReply ok{"7", true, json{{"leaseId", "l"}, {"credential", nullptr}}, std::nullopt};
    EXPECT_EQ(serialize_control_reply(ok), R"({"id":"7","ok":true,"result":{"credential":null,"leaseId":"l"}})");
    // A result holding stored text that is not UTF-8 (a search's hits) is written whole, each
    // invalid byte as U+FFFD.
    ControlReply hits{"8", true, json{{"hits", json::array({std::string("a\xff"), "b"})}}, std::nullopt};
    EXPECT_EQ(serialize_control_reply(hits), "{\"id\":\"8\",\"ok\":true,\"result\":{\"hits\":[\"a\xEF\xBF\xBD\",\"b\"]}}");
}

// The reply written for `result` under `limit`, parsed; it must fit and be a success.
json written_within(json result, std::uint64_t limit)
{
    auto text = write_control_reply(ControlReply{"id", true, std::move(result), std::nullopt}, limit);
    EXPECT_TRUE(text);
    if (!text)
        return json::object();
    EXPECT_LE(text->size(), limit);
    auto reply = json::parse(*text);
    EXPECT_EQ(reply.at("ok"), true) << reply.dump().substr(0, 300);
    return reply.value("result", json::object());
}

// A text of `bytes` bytes whose lines say where they are, with quotes and a tab to escape.
std::string numbered_text(std::size_t bytes)
{
    std::string text;
    for (std::size_t line = 0; text.size() < bytes; ++line)
        text += "row " + std::to_string(line) + "\t\"cell\" \xC3\xA9t\xC3\xA9\n";
    text.resize(bytes);
    return text;
}

// The note a cut text ends with, and the text before it; the whole when nothing was cut.
std::pair<std::string, std::string> split_note(std::string const& text)
{
    auto at = text.rfind(cut_note_opening);
    if (at == std::string::npos)
        return {text, ""};
    return {text.substr(0, at), text.substr(at)};
}

json tool_result(json output)
{
    tools::ToolExecutionResult outcome;
    outcome.tool_name = "tarvex.doc_ai.xlsx_read";
    outcome.output = std::move(output);
    return host_tool_result(outcome);
}

TEST(ControlFrames, AToolResultPastTheLimitKeepsItsShapeAndSaysWhereItWasCut)
{
    std::uint64_t const limit = 65'536;
    auto const long_text = numbered_text(200'000);
    auto const image = std::string(20'000, 'A');
    auto const middle = numbered_text(1'000);
    auto many_items = json::array();
    for (int i = 0; i < 200; ++i)
        many_items.push_back({{"type", "text"}, {"text", middle}});
    auto pages = json::array();
    for (int i = 0; i < 8; ++i)
        pages.push_back({{"page", i + 1}, {"text", numbered_text(1'500)}});

    struct Case {
        std::string name;
        json output;
        // What the model reads: the content items' types, and per text item whether it is whole.
        std::vector<std::string> types;
        bool text_whole;
    };
    Case const cases[] = {
        {"one long text beside its type", {{"content", {{{"type", "text"}, {"text", long_text}}}}}, {"text"}, false},
        {"an image item stays whole beside a long text",
         {{"content",
           {{{"type", "image"}, {"data", image}, {"mimeType", "image/png"}}, {{"type", "text"}, {"text", long_text}}}}},
         {"image", "text"},
         false},
        // The text twice over, whole and per page, and again in details: only details' copy goes.
        {"a long text in details as well as in content",
         {{"text", numbered_text(16'000)}, {"pages", pages}},
         {"text"},
         true},
        {"many middle-sized strings", {{"content", many_items}}, {}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = written_within(tool_result(c.output), limit);
        EXPECT_EQ(reply.value("truncated", false), true);
        auto const& result = reply.at("result");
        EXPECT_EQ(result.at("isError"), false);
        auto const& details = result.at("details");
        EXPECT_EQ(details.at("toolName"), "tarvex.doc_ai.xlsx_read");
        EXPECT_EQ(details.at("executionStatus"), "succeeded");
        auto const& content = result.at("content");
        ASSERT_FALSE(content.empty());
        std::size_t read = 0;
        for (std::size_t i = 0; i < content.size(); ++i) {
            auto const& item = content[i];
            auto const type = item.at("type").get<std::string>();
            if (i < c.types.size()) {
                EXPECT_EQ(type, c.types[i]);
            }
            if (type == "image") {
                EXPECT_EQ(item.at("data"), image);
                EXPECT_EQ(item.at("mimeType"), "image/png");
                continue;
            }
            ASSERT_EQ(type, "text");
            auto const& text = item.at("text").get_ref<std::string const&>();
            read += text.size();
            auto [kept, note] = split_note(text);
            if (c.text_whole) {
                EXPECT_EQ(text, write_json_text(c.output));
                continue;
            }
            if (note.empty())
                continue;
            // What is kept is the start of what there was, and the note says how much there was.
            auto const& source = c.output.at("content")[i].at("text").get_ref<std::string const&>();
            EXPECT_TRUE(source.starts_with(kept));
            EXPECT_GE(kept.size(), 200u) << "a cut text keeps a few hundred bytes at least";
            EXPECT_NE(note.find(" of " + std::to_string(source.size()) + " bytes"), std::string::npos) << note;
            EXPECT_NE(note.find(std::to_string(kept.size()) + " of"), std::string::npos) << note;
        }
        auto const& given = c.output.contains("content") ? c.output.at("content") : json::array();
        if (content.size() < given.size()) {
            auto const& last = content.back().at("text").get_ref<std::string const&>();
            EXPECT_NE(last.find(" of " + std::to_string(given.size()) + " items"), std::string::npos)
                << "the items left out are counted";
        }
        EXPECT_GT(read, limit / 4) << "the room goes to what the model reads";
    }
}

TEST(ControlFrames, AnImageKeepsItsDataWhileTheTextBesideItIsCut)
{
    // Each alone fits half the frame; together they do not, and the model reads an image only whole.
    auto const image = std::string(1 << 20, 'A');
    auto const text = numbered_text(1 << 20);
    json const output{{"content",
                       {{{"type", "image"}, {"data", image}, {"mimeType", "image/png"}}, {{"type", "text"}, {"text", text}}}}};
    auto reply = written_within(tool_result(output), control_frame_limit);
    auto const& content = reply.at("result").at("content");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].at("data").get_ref<std::string const&>(), image) << "the image arrives byte for byte";
    auto [kept, note] = split_note(content[1].at("text").get<std::string>());
    EXPECT_FALSE(note.empty()) << "the text beside it is cut";
    EXPECT_TRUE(text.starts_with(kept));
}

TEST(ControlFrames, AReplyNestedFarDeeperThanTheCallStackIsCutAndWritten)
{
    // A value the program builds a level per element (a session tree): its cut must not walk it
    // by the call stack, nor copy it.
    json deep = std::string(3'000'000, 'x');
    for (int level = 0; level < 100'000; ++level)
        deep = json::array({std::move(deep)});
    auto text = write_control_reply(ControlReply{"id", true, std::move(deep), std::nullopt}, control_frame_limit);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), control_frame_limit);
    EXPECT_TRUE(text->starts_with(R"({"id":"id","ok":true,"result":{"truncated":true,"value":[[[)")) << text->substr(0, 80);
    EXPECT_NE(text->find(cut_note_opening.substr(1)), std::string::npos) << "the string at the bottom is cut";
}

TEST(ControlFrames, AToolsCutTextCutAgainCarriesOneTrueNote)
{
    // A conversion that a tool's bound already cut, with its note at the end, as the model reads
    // it: the whole result written as JSON text, too long for the reply, by far or by fewer bytes
    // than the note holds.
    std::string const step = "no tool reads a part: convert a smaller document";
    auto const output_of = [&](std::size_t head_bytes) {
        auto const head = numbered_text(head_bytes);
        auto const text = head + "\n" + cut_note(TextCut{head.size(), std::nullopt, 4 << 20, step});
        return json{{"format", "markdown"}, {"text", text}, {"truncated", true}};
    };
    auto const written_size = [](json const& result) {
        return write_control_reply(ControlReply{"id", true, result, std::nullopt}, 1ULL << 40)->size();
    };
    struct Row {
        char const* name;
        json output;
        std::uint64_t limit;
        bool model_text_cut; // or only the copy in details, which goes first
    };
    auto const slightly_over = output_of(300'000);
    Row const rows[] = {
        {"four MiB past the limit", output_of(4 << 20), control_frame_limit, true},
        {"over by fewer bytes than its note holds", slightly_over, written_size(tool_result(slightly_over)) - 20, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = written_within(tool_result(row.output), row.limit);
        for (auto const* where : {"the model's text", "the copy in details"}) {
            SCOPED_TRACE(where);
            bool const model = std::string_view(where) == "the model's text";
            if (model && !row.model_text_cut) {
                EXPECT_EQ(reply.at("result").at("content")[0].at("text"), write_json_text(row.output));
                continue;
            }
            auto const& read = model ? reply.at("result").at("content")[0].at("text").get_ref<std::string const&>()
                                     : reply.at("result").at("details").at("output").at("text").get_ref<std::string const&>();
            auto const source = model ? write_json_text(row.output) : row.output.at("text").get<std::string>();
            auto const at = read.find(cut_note_start);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(read.find(cut_note_start, at + 1), std::string::npos) << "one note, not two";
            auto found = find_cut_note(read);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->at, at);
            EXPECT_TRUE(read.ends_with("]")) << "the note ends what is kept";
            EXPECT_EQ(found->cut.shown, found->at - 1) << "it counts what is shown before it";
            EXPECT_TRUE(source.starts_with(read.substr(0, found->at - 1))) << "what is kept is the text before the old note";
            EXPECT_FALSE(found->cut.whole) << "more was produced than was read";
            EXPECT_EQ(found->cut.read, std::size_t{4} << 20);
            EXPECT_EQ(found->cut.step, step) << "the tool's own step, not one it does not offer";
        }
    }
}

// A result that quotes an earlier cut's note is cut as any text: a note is the text's own only
// where it ends it. Quoted at the start or in the middle, the model still reads most of the
// frame and one true note of its own at the end.
TEST(ControlFrames, ANoteAResultQuotesBeforeItsEndIsItsText)
{
    auto const body = numbered_text(3'000'000);
    auto const quoted = cut_note(TextCut{374, std::nullopt, 4 << 20, "an older step"});
    struct Row {
        char const* name;
        std::string text;
        bool its_own; // the quoted note ends the text
    };
    Row const rows[] = {
        {"at the start", quoted + "\n" + body, false},
        {"in the middle", body.substr(0, 1'500'000) + quoted + body.substr(1'500'000), false},
        {"at the end", body + "\n" + quoted, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        json const output{{"log", row.text}};
        auto reply = written_within(tool_result(output), control_frame_limit);
        auto const& read = reply.at("result").at("content")[0].at("text").get_ref<std::string const&>();
        EXPECT_GT(read.size(), control_frame_limit / 4) << "the room goes to the text";
        auto found = find_cut_note(read);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->cut.shown, found->at - 1);
        EXPECT_TRUE(write_json_text(output).starts_with(read.substr(0, found->at - 1)));
        if (row.its_own) {
            EXPECT_EQ(found->cut.read, std::size_t{4} << 20);
            EXPECT_EQ(found->cut.step, "an older step");
        } else {
            EXPECT_EQ(found->cut.whole, write_json_text(output).size()) << "the size of the text the model was given";
            EXPECT_NE(found->cut.step, "an older step");
        }
    }
}

TEST(ControlFrames, ManyShortStringsLoseTheirTailNotTheirText)
{
    // A workbook's rows, each cell a short text with characters to escape: written, it is far
    // larger than its raw bytes, and every cell is too short to cut.
    auto rows = json::array();
    for (int row = 0; row < 12'000; ++row)
        rows.push_back({"r" + std::to_string(row), "say \"hi\" to \"them\"", "中文单元格", row, "a\tb\tc", "\"q\"",
                        "x" + std::to_string(row * 7), "C:\\path\\to\\file", "\"quoted\" \"twice\"", row * 2,
                        "end of row " + std::to_string(row), "\"\"\"\""});
    json const output{{"sheets", {{{"name", "Sheet1"}, {"rows", rows}}}}};
    ASSERT_GT(written_json_string_bytes(write_json_text(output)), control_frame_limit) << "the text alone is too long";
    auto reply = written_within(tool_result(output), control_frame_limit);
    auto const& result = reply.at("result");
    auto const text = result.at("content")[0].at("text").get<std::string>();
    auto [kept, note] = split_note(text);
    EXPECT_TRUE(write_json_text(output).starts_with(kept));
    EXPECT_NE(kept.find(R"(["r0","say \"hi\" to \"them\"","中文单元格",0,"a\tb\tc")"), std::string::npos) << kept.substr(0, 200);
    EXPECT_FALSE(note.empty());
    EXPECT_GT(kept.size(), control_frame_limit / 2) << "the room goes to the text the model reads";
    auto const& copy = result.at("details").at("output").at("sheets")[0];
    EXPECT_EQ(copy.at("name"), "Sheet1");
    auto const& kept_rows = copy.at("rows");
    ASSERT_GE(kept_rows.size(), 1u);
    EXPECT_LT(kept_rows.size(), rows.size());
    for (std::size_t i = 0; i < kept_rows.size(); ++i)
        EXPECT_EQ(kept_rows[i], rows[i]) << "a kept row is whole";
    EXPECT_EQ(reply.at("truncated"), true);
}

TEST(ControlFrames, OtherResultsAreCutMarkedOrReplacedByTheFallback)
{
    auto const limit = control_frame_limit;
    auto big = std::string(3'000'000, 'x');
    auto plain = written_within(json{{"text", big}}, limit);
    EXPECT_TRUE(big.starts_with(split_note(plain.at("text").get<std::string>()).first));
    EXPECT_GT(plain.at("text").get<std::string>().size(), limit - 1'024) << "the whole limit is used, not half";
    EXPECT_EQ(plain["truncated"], true);
    auto nested = written_within(json{{"details", {{"output", big}}}}, limit);
    EXPECT_EQ(nested["details"]["truncated"], true);
    EXPECT_FALSE(nested.contains("truncated"));
    auto not_object = written_within(json{{"details", 3}, {"text", big}}, limit);
    EXPECT_FALSE(not_object.contains("truncated"));
    auto bare = written_within(json(big), limit);
    EXPECT_EQ(bare["truncated"], true);
    EXPECT_FALSE(split_note(bare.at("value").get<std::string>()).second.empty());

    // Numbers cannot be cut: the list keeps its head.
    auto numbers = json::array();
    for (int i = 0; i < 300'000; ++i)
        numbers.push_back(1234567);
    auto head = written_within(numbers, limit);
    EXPECT_EQ(head["truncated"], true);
    EXPECT_GT(head.at("value").size(), 1'000u);
    EXPECT_EQ(head.at("value")[0], 1234567);

    // Every kind of scalar is counted as it is written, the lowest integer's sign included: a
    // count below the written size would make the cut list overrun the limit.
    auto scalars = json::array();
    for (int i = 0; i < 100'000; ++i)
        for (json value : {json(std::numeric_limits<std::int64_t>::min()), json(-1), json(0), json(true), json(false),
                           json(nullptr), json(1.5), json(std::numeric_limits<std::uint64_t>::max())})
            scalars.push_back(value);
    auto const kept_scalars = written_within(scalars, limit).at("value");
    EXPECT_GT(kept_scalars.size(), 10'000u);
    EXPECT_EQ(kept_scalars[0], std::numeric_limits<std::int64_t>::min());

    // Records whose copies in details lose their tails first, then the list of records its own.
    auto records = json::array();
    for (int i = 0; i < 2'000; ++i) {
        auto cells = json::array();
        for (int cell = 0; cell < 300; ++cell)
            cells.push_back("cell " + std::to_string(cell));
        records.push_back({{"details", {{"rows", std::move(cells)}}}, {"id", i}});
    }
    auto const kept_records = written_within(records, 65'536).at("value");
    ASSERT_GT(kept_records.size(), 1u);
    EXPECT_LT(kept_records.size(), records.size());
    for (std::size_t i = 0; i < kept_records.size(); ++i) {
        EXPECT_EQ(kept_records[i].at("id"), i);
        EXPECT_EQ(kept_records[i].at("details").at("rows")[0], "cell 0");
    }

    // An object of many members keeps them all or is not sent at all.
    json members = json::object();
    for (int i = 0; i < 200; ++i)
        members["key" + std::to_string(i)] = i;
    auto fallback = write_control_reply(ControlReply{"id", true, members, std::nullopt}, 500);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(json::parse(*fallback), (json{{"id", "id"}, {"ok", false}, {"result", {{"truncated", true}}},
                                            {"error", "control response exceeded the frame budget"}}));
    EXPECT_FALSE(write_control_reply(ControlReply{std::string(200, 'i'), true, json(big), std::nullopt}, 250));
}

TEST_F(ControlServerTest, TheFrameLimitCountsTheCarriageReturn)
{
    // A request line of exactly the limit is read; one byte more, or a CR byte before the line
    // feed, closes the connection without a reply. (The reply to it is shorter than the line.)
    auto line = request("tool.list").dump();
    struct Case {
        std::uint64_t limit;
        std::string ending;
        bool answered;
    };
    Case const cases[] = {{line.size(), "\n", true}, {line.size() - 1, "\n", false}, {line.size(), "\r\n", false}};
    for (auto const& c : cases) {
        auto server = start(c.limit);
        LineClient client(server.endpoint());
        client.send_raw(line + c.ending);
        if (c.answered)
            EXPECT_TRUE(client.read_line()) << c.limit;
        else
            EXPECT_TRUE(client.closed_without_reply()) << c.limit;
    }
    auto server = start(line.size());
    LineClient unfinished(server.endpoint());
    unfinished.send_raw(line);
    unfinished.close_sending();
    EXPECT_TRUE(unfinished.closed_without_reply()) << "an unfinished frame is not answered";
}

TEST_F(ControlServerTest, RequestsAreAnsweredInOrderAndBlankLinesSkipped)
{
    auto server = start();
    LineClient client(server.endpoint());
    client.send_raw("\n\r\n" + request("tool.list", nullptr, "a").dump() + "\n" +
                    request("tool.catalog", nullptr, "b").dump() + "\r\n");
    EXPECT_EQ(json::parse(*client.read_line())["id"], "a");
    EXPECT_EQ(json::parse(*client.read_line())["id"], "b");

    auto sixth = request("tool.list", nullptr, "c");
    sixth["extra"] = true;
    EXPECT_EQ(client.call(sixth), json::parse(R"({"id":"","ok":false,"error":"invalid_request"})"));
    auto array = json::array({"d", 1, token, "tool.list"});
    EXPECT_EQ((*client.call(array))["id"], "d");
    EXPECT_EQ((*client.call(array))["ok"], true) << "the connection stays open after each reply";
}

TEST_F(ControlServerTest, AReplyThatCannotFitClosesTheConnection)
{
    // The array form lets an id through that the fallback reply (the id and 101 bytes) cannot
    // echo within the limit, while the catalog makes the real reply far too long.
    for (int i = 0; i < 4; ++i)
        tools->catalog.push_back({catalog_entry("tool_" + std::to_string(i)), false});
    auto id = std::string(200, 'i');
    auto line = json::array({id, 1, token, "tool.list"}).dump();
    auto server = start(line.size() + 10);
    LineClient client(server.endpoint());
    client.send_raw(line + "\n");
    EXPECT_TRUE(client.closed_without_reply());
}

TEST_F(ControlServerTest, ALeaseEndsWithItsConnection)
{
    auto server = start();
    credentials->stored[{"openai", "acc-1"}] = json{{"type", "api_key"}, {"key", "k"}};
    auto route = json{{"providerId", "openai"}, {"accountId", "acc-1"}};
    {
        LineClient holder(server.endpoint());
        auto begun = holder.call(request("credential.modify.begin", route));
        ASSERT_EQ((*begun)["ok"], true);
        LineClient other(server.endpoint());
        EXPECT_EQ((*other.call(request("credential.modify.begin", route)))["error"], "invalid_request");
    }
    LineClient later(server.endpoint());
    json reply;
    tarvex::testing::eventually([&] {
        reply = *later.call(request("credential.modify.begin", route));
        return reply["ok"] == true;
    });
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["result"]["credential"]["key"], "k");
}

} // namespace
} // namespace tarvex::agent_control::test
