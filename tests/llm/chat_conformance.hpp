#pragma once
// One table of cases that every protocol family of the chat client runs through against its own
// local fake provider (127.0.0.1, tests/support/fake_cloud.hpp). A family describes how its
// provider reads a request and writes an answer (the documented wire); the table sends each case
// through the real client, whole and streamed, lets the family's fake read the request back into
// plain terms and checks both directions:
//   plain answer; two text parts; reasoning; a tool call and its result in the next turn; usage;
//   401 and 429 bodies; a stream split across reads; a stream cut short; a silent stream; the
//   model listing.
// A family fills a Family (tests/llm/anthropic_test.cpp and gemini_test.cpp are examples, their
// wire fakes in anthropic_fake.hpp and gemini_fake.hpp), then its test is one line:
//   TEST(AnthropicConformance, Table) { run_chat_conformance(anthropic_family()); }
// Link the test with tarvex_llm_chat_conformance. A family whose stream has no end event of its
// own gives, as its last event, the one that finishes the answer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing::conformance {

using nlohmann::json;
namespace cc = llm::chat_client;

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
    // The model the table asks for (some providers route by its name).
    std::string model = "model-under-test";
    // How a tool result names the call it answers.
    enum class Link { CallId, FunctionName } links = Link::CallId;
    // The provider's own words for a finished answer and for one that stops for tools.
    std::string stop_word;
    std::string tool_stop_word;
    // The client's target aimed at the fake's base URL, with the credential the family sends.
    std::function<cc::ServiceTarget(std::string const& base, std::string model)> target;
    // Reads a chat request as the provider would, checking path, method and headers with
    // EXPECTs; the credential in `secret` must travel as the provider documents.
    std::function<SeenChat(CloudRequest const&, std::string const& secret)> read_chat;
    std::function<CloudAnswer(Answer const&)> answer;
    // The streamed answer as the events of its body, in order; the last one is the event that
    // ends the answer (the table leaves it out to play a stream that stops short).
    std::function<std::vector<std::string>(Answer const&)> stream_events;
    std::function<CloudAnswer(int status, std::string const& message)> error;
    // Answers a listing request with these names (a family whose provider pages its listing
    // may split them); checks the request itself with EXPECTs.
    std::function<CloudAnswer(CloudRequest const&, std::vector<std::string> const& names, std::string const& secret)>
        models;
    // Requests the provider's side services answer (a token endpoint) before the chat itself;
    // nothing for the provider's own requests, which the table checks.
    std::function<std::optional<CloudAnswer>(CloudRequest const&)> side;
    // The provider's wire carries an answer's text as one string: the table expects the text
    // parts of a whole answer joined (as it always does for streamed pieces).
    bool one_text = false;
    // The provider reports no prompt-cache count: the usage case checks the other counts only.
    bool reports_cache = true;
    // The credential the target carries, masked wherever the provider echoes it.
    std::string secret;
    // Bounds for the client (tests shorten the defaults).
    cc::ClientOptions options{std::chrono::milliseconds(5'000), std::chrono::milliseconds(20'000)};
};

// Helpers for families' fakes.
[[nodiscard]] std::string path_of(CloudRequest const& request);
[[nodiscard]] std::string query_of(CloudRequest const& request);
[[nodiscard]] std::optional<std::string> header_of(CloudRequest const& request, std::string const& name);
// The body as JSON; a body that is not JSON fails the test and gives null.
[[nodiscard]] json json_of(CloudRequest const& request);
// One server-sent event: an optional event name and its data line.
[[nodiscard]] std::string sse_event(std::string const& name, json const& data);

// Runs the whole table for the family.
void run_chat_conformance(Family const& family);

} // namespace tarvex::testing::conformance
