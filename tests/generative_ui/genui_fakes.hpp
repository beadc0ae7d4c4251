/*
 * Lets a test script both sides of the code under test: replies, records and errors are set in
 * public fields beforehand, and requests, run counts and events are read back afterwards. Listing,
 * finding and binding all work from one `records` vector, so a change to a record shows in the
 * three alike. The names in `tools` are a separate list, and a test has to keep them in step with
 * the runtime tool ids that `capability` derives. Apart from the locked event log and the atomic
 * run counter the fields are plain, so set them while no call is in flight.
 */
#pragma once
// Stand-ins for the composer's model and the tool registry, and a recorder of front-end events.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "generative_ui/capabilities.hpp"
#include "generative_ui/composer.hpp"
#include "llm/llm_client.hpp"

namespace tarvex::testing {

using nlohmann::json;

// Answers every chat request with one reply (or error) and keeps the requests.
class StubLlm final : public llm::LlmClient {
public:
    // Starts as an empty object, so an unscripted request succeeds with {}. Assign a
    // std::unexpected to make chat requests fail.
    Result<json> reply = json::object();
    std::vector<llm::LlmChatRequest> requests;

    void answer_content(std::string content)
    {
        reply = json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", std::move(content)}}}}})}};
    }

    boost::asio::awaitable<Result<json>> chat_request(llm::LlmChatRequest request) override
    {
        // Stored before the reply goes out, so a request answered with an error is kept too.
        requests.push_back(std::move(request));
        co_return reply;
    }
    boost::asio::awaitable<Result<llm::LlmStreamReceiver>> stream_chat_request(llm::LlmStreamRequest) override
    {
        co_return std::unexpected(AppError::internal("not streamed here"));
    }
    boost::asio::awaitable<llm::LlmHealth> llm_health_check() override { co_return llm::LlmHealth{}; }
};

// The id "cap.a" gives the runtime tool id "cap.a_tool". A binding has to repeat the version and
// hash, "v1" and "h1" by default, to resolve against the record. Availability and safety keep the
// node's own defaults.
inline tools::ExecutableToolNodeV1 capability(std::string id, std::string version = "v1", std::string hash = "h1",
                                              json schema = json{{"type", "object"}})
{
    tools::ExecutableToolNodeV1 node;
    node.capability_id = id;
    node.runtime_tool_id = id + "_tool";
    node.capability_version = std::move(version);
    node.schema_hash = std::move(hash);
    node.title = "Title of " + id;
    node.input_schema = std::move(schema);
    return node;
}

// A registry of chosen capabilities and tools; each operation can be made to fail.
class FakeCapabilities final : public generative_ui::UiCapabilityRegistry {
public:
    using ToolBody = std::function<boost::asio::awaitable<Result<tools::ToolExecutionResult>>(std::string, json)>;

    std::vector<tools::ExecutableToolNodeV1> records;
    std::optional<AppError> list_error;
    std::optional<AppError> resolve_error;
    // Clearing this leaves capabilities that still list and resolve but whose tool cannot be
    // found.
    std::vector<std::string> tools;
    // When empty, a run gives the canned success. A coroutine lambda keeps its captures in the
    // closure stored here, not in the coroutine frame, so do not replace it while a run is
    // suspended.
    ToolBody body;
    std::atomic<int> runs{0};

    boost::asio::awaitable<Result<std::vector<tools::ExecutableToolNodeV1>>> list_tool_capabilities() override
    {
        if (list_error)
            co_return std::unexpected(*list_error);
        co_return records;
    }
    boost::asio::awaitable<Result<std::optional<tools::ExecutableToolNodeV1>>>
    find_available_capability(std::string capability_id) override
    {
        for (auto const& record : records)
            if (record.capability_id == capability_id)
                co_return std::optional(record);
        co_return std::optional<tools::ExecutableToolNodeV1>{};
    }
    boost::asio::awaitable<Result<tools::ResolvedCapabilityBinding>> resolve_capability_binding(tools::CapabilityBinding binding) override
    {
        // Comes before the record search, so a set error wins even over a binding that would
        // match.
        if (resolve_error)
            co_return std::unexpected(*resolve_error);
        for (auto const& record : records)
            if (record.capability_id == binding.capability_id) {
                // The first record with the id decides: asking for "v2" when it holds "v1" is
                // "stale", while an id found nowhere ends in "unknown" below.
                if (record.capability_version != binding.capability_version || record.schema_hash != binding.schema_hash)
                    co_return std::unexpected(AppError::validation("stale"));
                co_return tools::ResolvedCapabilityBinding{record.capability_id, record.capability_version,
                                                           record.schema_hash, record.runtime_tool_id,
                                                           record.safety.requires_approval};
            }
        co_return std::unexpected(AppError::invalid_input("unknown"));
    }
    boost::asio::awaitable<Result<std::optional<tools::RegisteredTool>>> find_registered_tool(std::string name) override
    {
        for (auto const& tool : tools)
            if (tool == name) {
                tools::RegisteredTool entry;
                entry.name = name;
                co_return std::optional(entry);
            }
        co_return std::optional<tools::RegisteredTool>{};
    }
    boost::asio::awaitable<Result<tools::ToolExecutionResult>> execute_registered_tool(std::string name, std::string call_id,
                                                                                        json input) override
    {
        ++runs;
        if (body) {
            auto ran = co_await body(std::move(call_id), std::move(input));
            co_return ran;
        }
        // The duration of 7 and the two evidence entries reappear as durationMs 7 and
        // evidenceCount 2 in the approved-action test.
        auto result = tools::succeeded_tool_result(name, call_id, json::object(), 7);
        result.outcome.evidence = {json(1), json(2)};
        co_return result;
    }
};

// The events the code emitted, in order.
class EventLog {
public:
    generative_ui::UiEventSink sink()
    {
        // The sink holds a bare pointer to this log, which must therefore outlive it. The name is
        // copied because a string_view owns nothing.
        return [this](std::string_view event, json const& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
        };
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<std::pair<std::string, json>> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

} // namespace tarvex::testing
