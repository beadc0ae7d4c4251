#pragma once
// The LLM client against local peers: one fake cloud on 127.0.0.1 plays the managed gateway
// ("/v1/chat/completions"), the account service ("/auth/refresh") and a provider of the OpenAI
// family ("/provider/v1/..."), each answering from a script of its own. A real database, the
// settings store with a signed-in session, and the provider account store on an in-memory
// credential store.

#include <deque>
#include <functional>
#include <mutex>

#include "auth/cloud_session.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_fixture.hpp"
#include "core/json.hpp"
#include "llm/circuit_breaker.hpp"
#include "llm/gateway.hpp"
#include "llm/provider/service.hpp"
#include "storage/sqlite.hpp"
#include "support/capture_log.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"

namespace tarvex::testing {

using nlohmann::json;

class GatewayTest : public SettingsTest {
protected:
    using Script = std::function<CloudAnswer(CloudRequest const&)>;

    GatewayTest()
    {
        cloud = std::make_unique<FakeCloud>([this](CloudRequest const& request) { return answer(request); });
    }
    ~GatewayTest() override { cloud.reset(); }

    // Answers the next requests of that path prefix in order; the last one answers every further one.
    void script(std::string prefix, std::vector<Script> answers)
    {
        std::lock_guard lock(mutex);
        scripts[std::move(prefix)] = std::deque<Script>(answers.begin(), answers.end());
    }
    static Script reply(int status, json body) { return [=](CloudRequest const&) { return json_answer(status, body); }; }
    static Script text(int status, std::string body)
    {
        return [=](CloudRequest const&) { return CloudAnswer{status, body, {}, {}, "text/plain"}; };
    }
    static json completion(std::string content)
    {
        return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
    }
    static Script stream(std::vector<BodyPiece> pieces, StreamEnding ending = StreamEnding::Finish, int status = 200)
    {
        return [=](CloudRequest const&) {
            CloudAnswer out;
            out.status = status;
            out.content_type = "text/event-stream";
            out.pieces = pieces;
            out.ending = ending;
            return out;
        };
    }

    // A signed-in session whose access token is valid for an hour; the gateway at the fake cloud.
    void start(llm::GatewayOptions options = quick_options(), std::optional<std::string> proxy = std::nullopt,
               std::string token = "device-token-1")
    {
        config::AppSettings settings;
        settings.tarvex_proxy_url = proxy.value_or(cloud->base());
        settings.device_token = token;
        settings.refresh_token = "refresh-0";
        settings.access_token_expires_at = now_seconds() + 3600;
        settings.user_id = "u-1";
        store = make_store(settings);
        auth::CloudSessionOptions session_options;
        session_options.request_timeout = std::chrono::milliseconds(3000);
        session = std::make_shared<auth::CloudSession>(runtime, store, bug_report::create_bug_reporter("test"), session_options);
        service = std::make_shared<llm::provider::LlmProviderService>(
            llm::provider::LlmProviderService{engine, llm::provider::make_llm_secret_store(provider_keyring)});
        auto built = llm::build_llm_client(runtime, llm::load_llm_env_config(settings, no_environment), options);
        ASSERT_TRUE(built);
        gateway = *built;
        gateway->with_storage(engine).with_settings({store, session}).with_provider_module(service);
    }
    static std::optional<std::string> no_environment(char const*) { return std::nullopt; }
    // A new client with the same handles and a changed configuration (the retry count and the
    // time-out come from the environment at start-up).
    void rebuild(std::function<void(llm::LlmClientConfig&)> change, llm::GatewayOptions options = quick_options())
    {
        auto config = gateway->current_llm_config();
        change(config);
        auto rebuilt = llm::build_llm_client(runtime, config, options);
        ASSERT_TRUE(rebuilt);
        gateway = *rebuilt;
        gateway->with_storage(engine).with_settings({store, session}).with_provider_module(service);
    }
    static llm::GatewayOptions quick_options()
    {
        llm::GatewayOptions options;
        options.retry_unit = std::chrono::milliseconds(20);
        options.replay_pause = std::chrono::milliseconds(10);
        options.replay_backoff_unit = std::chrono::milliseconds(20);
        options.stall_limit = std::chrono::milliseconds(800);
        options.breaker_cool_down = std::chrono::milliseconds(600);
        options.byok.connect_timeout = std::chrono::seconds(3);
        options.byok.total_timeout = std::chrono::seconds(5);
        return options;
    }

    void managed_default_route()
    {
        auto set = run(runtime, llm::provider::set_default_route(
                                    *service, llm::provider::ModelRoute{llm::provider::LlmAccessMode::Managed, "tarvex",
                                                                        std::nullopt, "deepseek-v4-flash"}));
        ASSERT_TRUE(set) << set.error().message();
    }
    // A verified OpenAI account at the fake's "/provider/v1/", the default route through it.
    std::string byok_default_route(std::string model = "gpt-test")
    {
        llm::provider::UpsertProviderAccountRequest request;
        request.provider_id = "openai";
        request.display_name = "mine";
        request.auth_kind = "api_key";
        request.non_secret_config = {{"baseUrl", cloud->base() + "/provider/v1"}};
        request.secret_values = {{"apiKey", "sk-provider-secret-42"}};
        auto stored = run(runtime, llm::provider::upsert_provider_account(*service, request));
        EXPECT_TRUE(stored) << (stored ? "" : stored.error().message());
        if (!stored)
            return {};
        sql("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + stored->id + "'");
        auto set = run(runtime, llm::provider::set_default_route(
                                    *service, llm::provider::ModelRoute{llm::provider::LlmAccessMode::Byok, "openai",
                                                                        stored->id, model}));
        EXPECT_TRUE(set) << (set ? "" : set.error().message());
        return stored->id;
    }

    void sql(std::string text)
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(text), {}));
        ASSERT_TRUE(done) << done.error().message();
    }
    std::vector<std::vector<std::string>> rows(std::string query)
    {
        std::function<Result<std::vector<std::vector<std::string>>>(storage::Connection&)> read =
            [query](storage::Connection& c) -> Result<std::vector<std::vector<std::string>>> {
            std::vector<std::vector<std::string>> out;
            auto found = TRY(c.query(query));
            for (auto const& row : found) {
                std::vector<std::string> values;
                for (std::size_t i = 0; i < row.size(); ++i)
                    values.push_back(std::visit(
                        [](auto const& v) -> std::string {
                            using V = std::decay_t<decltype(v)>;
                            if constexpr (std::is_same_v<V, std::string>)
                                return v;
                            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>)
                                return std::to_string(v);
                            else
                                return "NULL";
                        },
                        row.at(i)));
                out.push_back(std::move(values));
            }
            return out;
        };
        auto got = run(runtime, engine->read<std::vector<std::vector<std::string>>>(std::move(read)));
        EXPECT_TRUE(got);
        return got ? *got : std::vector<std::vector<std::string>>{};
    }
    std::size_t gateway_calls() const { return cloud->count("/v1/chat/completions"); }

    llm::LlmChatRequest hello() const
    {
        llm::LlmChatRequest request;
        request.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
        return request;
    }
    Result<json> chat(llm::LlmChatRequest request) { return run(runtime, gateway->chat_request(std::move(request))); }
    Result<json> chat() { return chat(hello()); }

    // How a caller takes the chunks: one at a time, a batch at a time, or the two in turn.
    enum class Reading { OneByOne, Batches, Mixed };
    static constexpr Reading readings[] = {Reading::OneByOne, Reading::Batches, Reading::Mixed};

    // Every chunk as a line ("content:..", "reasoning:..", "tools:..", "usage:..", "done") and the
    // error as "error:<text>"; "failed:<text>" when the stream could not start.
    std::vector<std::string> stream_lines(llm::LlmStreamRequest request, std::size_t stop_after = SIZE_MAX,
                                          Reading reading = Reading::OneByOne)
    {
        return run(runtime, [](std::shared_ptr<llm::ProviderGateway> client, llm::LlmStreamRequest request,
                               std::size_t stop_after, Reading reading) -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> lines;
            auto opened = co_await client->stream_chat_request(std::move(request));
            if (!opened) {
                lines.push_back("failed:" + opened.error().message());
                co_return lines;
            }
            auto receiver = std::move(*opened);
            auto line_of = [](Result<llm::LlmStreamChunk> const& message) {
                if (!message)
                    return "error:" + message.error().message();
                auto const& chunk = *message;
                std::string line;
                if (chunk.reasoning_content)
                    line += "reasoning:" + *chunk.reasoning_content;
                if (chunk.content)
                    line += "content:" + *chunk.content;
                if (chunk.tool_calls)
                    line += "tools:" + json(*chunk.tool_calls).dump();
                if (chunk.usage)
                    line += "usage:" + std::to_string(chunk.usage->total_tokens);
                if (chunk.done)
                    line += "done";
                return line.empty() ? std::string("empty") : line;
            };
            bool batch_next = reading == Reading::Batches;
            while (lines.size() < stop_after) {
                if (batch_next) {
                    auto chunks = co_await receiver.next_batch();
                    if (chunks.empty())
                        break;
                    for (auto const& message : chunks)
                        lines.push_back(line_of(message));
                } else {
                    auto message = co_await receiver.next();
                    if (!message)
                        break;
                    lines.push_back(line_of(*message));
                }
                if (reading == Reading::Mixed)
                    batch_next = !batch_next;
            }
            if (lines.size() > stop_after)
                lines.resize(stop_after);
            co_return lines;
        }(gateway, std::move(request), stop_after, reading));
    }
    llm::LlmStreamRequest stream_hello() const
    {
        llm::LlmStreamRequest request;
        request.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
        return request;
    }

    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<config::SettingsStore> store;
    std::shared_ptr<auth::CloudSession> session;
    std::shared_ptr<platform::MemoryCredentialStore> provider_keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<llm::provider::LlmProviderService> service;
    std::shared_ptr<llm::ProviderGateway> gateway;

private:
    CloudAnswer answer(CloudRequest const& request)
    {
        Script chosen;
        {
            std::lock_guard lock(mutex);
            for (auto& [prefix, answers] : scripts)
                if (request.target.starts_with(prefix) && !answers.empty()) {
                    chosen = answers.front();
                    if (answers.size() > 1)
                        answers.pop_front();
                    break;
                }
        }
        return chosen ? chosen(request) : json_answer(404, {{"error", "no script"}});
    }

    std::mutex mutex;
    std::map<std::string, std::deque<Script>> scripts;
};

} // namespace tarvex::testing
