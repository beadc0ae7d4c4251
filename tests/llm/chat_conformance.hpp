#pragma once
// One table of cases that every protocol family of the chat client runs through against its own
// local fake provider (127.0.0.1). A family describes how its provider reads a request and writes
// an answer (the documented wire); the table sends each case through the real client, lets the
// family's fake read the request back into plain terms and checks both directions:
//   plain answer; two text parts; reasoning; a tool call and its result in the next turn; usage;
//   401 and 429 bodies; the model listing.
// A family test is one line: TEST(AnthropicConformance, Table) { run_chat_conformance(family()); }

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::testing::conformance {

using nlohmann::json;
namespace cc = llm::chat_client;

// One request as the fake read it off the wire.
struct WireRequest {
    std::string method;
    std::string target;                         // path and query
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;

    [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
    [[nodiscard]] std::string query() const
    {
        auto at = target.find('?');
        return at == std::string::npos ? std::string() : target.substr(at + 1);
    }
    [[nodiscard]] std::optional<std::string> header(std::string const& name) const;
    // The body as JSON; a body that is not JSON fails the test and gives null.
    [[nodiscard]] json json_body() const;
};

// How the fake answers: each piece is written on its own (a separate read for the client), then
// the answer ends properly, is cut off, or goes silent until the client gives up.
enum class Ending { Complete, Cut, Silent };
struct WireReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::vector<std::string> pieces;
    Ending ending = Ending::Complete;

    static WireReply json_body(unsigned status, json const& body);
};

// A provider on 127.0.0.1 that records every request and answers with the script's reply.
class ChatFake {
public:
    using Script = std::function<WireReply(WireRequest const&)>;
    explicit ChatFake(Script script);
    ~ChatFake();
    ChatFake(ChatFake const&) = delete;
    ChatFake& operator=(ChatFake const&) = delete;

    // "http://127.0.0.1:<port>" followed by the path.
    [[nodiscard]] std::string url(std::string const& path = "/") const;
    [[nodiscard]] std::vector<WireRequest> requests() const;
    void record(WireRequest request);
    [[nodiscard]] WireReply answer(WireRequest const& request) const { return script_(request); }

private:
    struct Server;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<WireRequest> seen_;
    std::unique_ptr<Server> server_;
};

// A conversation message as the provider read it.
struct SeenMessage {
    std::string role; // "system", "user", "assistant" or "tool"
    std::string text; // system and user text, the assistant's text, the tool's result
    std::vector<cc::ToolCallPart> calls;
    std::string answers; // a tool result: the call id, or the function name (see Family::links)
};
struct SeenChat {
    std::string model;
    bool streamed = false;
    std::vector<SeenMessage> messages;
    std::vector<std::string> tool_names;
};

// Token counts of an answer in plain terms: the whole prompt (cached part included), the part of
// it served from the cache, and the completion.
struct Tokens {
    int prompt = 0;
    int cached = 0;
    int completion = 0;
};
// What the provider answers, in plain terms.
struct Answer {
    std::vector<cc::ChatPart> parts;
    bool wants_tool = false; // the answer stops for its tool calls
    std::optional<Tokens> usage;
};

struct Family {
    std::string name;
    // How a tool result names the call it answers.
    enum class Link { CallId, FunctionName } links = Link::CallId;
    // The provider's own words for a finished answer and for one that stops for tools.
    std::string stop_word;
    std::string tool_stop_word;
    // The client's target aimed at the fake, with the credential the family sends.
    std::function<cc::ServiceTarget(ChatFake const&, std::string model)> target;
    // Reads a chat request as the provider would, checking path, method and headers with
    // EXPECTs; the credential in `secret` must travel as the provider documents.
    std::function<SeenChat(WireRequest const&, std::string const& secret)> read_chat;
    std::function<WireReply(Answer const&)> answer;
    std::function<WireReply(unsigned status, std::string const& message)> error;
    // Answers a listing request with these names (a family whose provider pages its listing
    // may split them); checks the request itself with EXPECTs.
    std::function<WireReply(WireRequest const&, std::vector<std::string> const& names, std::string const& secret)>
        models;
    // The credential the target carries, masked wherever the provider echoes it.
    std::string secret;
    // Extra bounds for the client (tests shorten the defaults).
    cc::ClientOptions options;
};

// Runs the whole table for the family.
void run_chat_conformance(Family const& family);

} // namespace tarvex::testing::conformance
