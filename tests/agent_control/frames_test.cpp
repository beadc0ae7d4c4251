// Control frames over a real connection: the size limit, several requests in one write, blank
// lines, the envelope's strict form, cut replies and the fallback, and leases freed on close.

#include "agent_control/control_fixture.hpp"
#include "agent_control/frames.hpp"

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

TEST(ControlFrames, StringsAreCutToTheBudgetWithTheMarker)
{
    auto marker = std::string(truncation_marker);
    {
        json value = "abcdefghijklmnopqrstuvwxyz";
        std::uint64_t budget = 20;
        EXPECT_TRUE(truncate_reply_strings(value, budget));
        EXPECT_EQ(value, "abcdefghijklmnopqrst" + marker);
        EXPECT_EQ(budget, 0u);
    }
    {
        // Whole characters that begin before the budget's byte: "é" is two bytes at 15 and 16.
        json value = std::string(15, 'a') + "\xC3\xA9" + std::string(10, 'b');
        std::uint64_t budget = 16;
        EXPECT_TRUE(truncate_reply_strings(value, budget));
        EXPECT_EQ(value, std::string(15, 'a') + "\xC3\xA9" + marker);
    }
    {
        json value{{"a", std::string(10, 'x')}, {"b", ""}, {"c", "later"}, {"d", 5}};
        std::uint64_t budget = 12;
        EXPECT_TRUE(truncate_reply_strings(value, budget));
        EXPECT_EQ(value["a"], std::string(10, 'x'));
        EXPECT_EQ(value["b"], "");
        EXPECT_EQ(value["c"], marker) << "a budget below 16 leaves the marker alone";
        EXPECT_EQ(value["d"], 5);
    }
}

TEST(ControlFrames, OversizedRepliesAreCutMarkedOrReplacedByTheFallback)
{
    auto const limit = control_frame_limit;
    auto big = std::string(3'000'000, 'x');
    auto expected = std::string(1'048'576, 'x') + std::string(truncation_marker);

    auto cut = [&](json result) {
        auto text = write_control_reply(ControlReply{"id", true, std::move(result), std::nullopt}, limit);
        EXPECT_TRUE(text);
        EXPECT_LE(text->size(), limit);
        return json::parse(*text);
    };
    auto plain = cut(json{{"text", big}});
    EXPECT_EQ(plain["result"]["text"], expected);
    EXPECT_EQ(plain["result"]["truncated"], true);
    auto nested = cut(json{{"details", {{"output", big}}}});
    EXPECT_EQ(nested["result"]["details"]["truncated"], true);
    EXPECT_FALSE(nested["result"].contains("truncated"));
    auto not_object = cut(json{{"details", 3}, {"text", big}});
    EXPECT_FALSE(not_object["result"].contains("truncated"));
    auto bare = cut(json(big));
    EXPECT_EQ(bare["result"], (json{{"truncated", true}, {"value", expected}}));

    auto numbers = json::array();
    for (int i = 0; i < 300'000; ++i)
        numbers.push_back(1234567);
    auto fallback = cut(numbers);
    EXPECT_EQ(fallback, (json{{"id", "id"}, {"ok", false}, {"result", {{"truncated", true}}},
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
