#include "workflow_html_runtime/runtime_server.hpp"

// (1) The core loopback server reads each request (Host allow-list, size and time limits); this
//     file only routes and answers.
// (2) A page opened from a file sends Origin "null"; a request naming any other origin comes from
//     a web site and is refused before routing, so no site can make a browser run a step. Tools
//     send no Origin and pass.
// (3) At most step_permits steps run at once; a permit is taken after the request was read and
//     given back when the step has ended, so idle or slow clients hold none.
// (4) The server's handler holds the state weakly: the state owns the server.
// (5) Every request is judged by its head. A step request that carries the token of a
//     registered package is being answered while its body arrives, so a flood of other local
//     connections cannot cut it; one from a web site or without such a token is refused before its
//     body is read. No other route takes a body (nor does a route that does not exist): each is
//     answered from its head, so no local client can make the runtime hold a body for nothing.
//     The head check reads the registry and the manifests through the bounded reader.

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/json_canonical.hpp"
#include "core/log.hpp"
#include "core/loopback_server.hpp"
#include "core/runtime.hpp"

namespace tarvex::workflow_html_runtime {

namespace {

using nlohmann::json;

constexpr std::string_view log_target = "tarvex::workflow_html_runtime";

enum class Caller : std::uint8_t { Tool, FilePage, WebSite };

Caller caller_of(http::LoopbackRequest const& request)
{
    auto origin = request.header("Origin");
    if (!origin)
        return Caller::Tool;
    return *origin == "null" ? Caller::FilePage : Caller::WebSite;
}

http::LoopbackResponse answer(unsigned status, json const& body, Caller caller)
{
    http::LoopbackResponse response{status, {{"Content-Type", "application/json; charset=utf-8"}}, write_canonical_json(body)};
    if (caller == Caller::WebSite)
        return response;
    if (caller == Caller::FilePage)
        response.headers.emplace_back("Access-Control-Allow-Origin", "null");
    response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, X-TARVEX-Workflow-Token");
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    return response;
}

json failure_body(std::string_view message) { return json{{"error", message}, {"success", false}}; }

} // namespace

struct WorkflowHtmlRuntime::State {
    State(Runtime& runtime, std::filesystem::path data_dir_value, WorkflowHtmlRuntimeOptions options_value,
          std::pair<ChannelSender<char>, ChannelReceiver<char>> permits)
        : data_dir(std::move(data_dir_value)), options(options_value), registry_lock(runtime),
          permit_take(std::move(permits.first)), permit_return(std::move(permits.second))
    {
    }

    std::filesystem::path data_dir;
    WorkflowHtmlRuntimeOptions options;
    // Set once the server is stored; a request that comes before is turned away.
    std::atomic<bool> available{false};
    std::atomic<std::uint16_t> port{0};
    AsyncMutex registry_lock;
    // (3) A permit is a value in the channel: sending one waits while all are taken.
    ChannelSender<char> permit_take;
    ChannelReceiver<char> permit_return;
    std::unique_ptr<http::LoopbackServer> server;
};

namespace {

asio::awaitable<http::LoopbackResponse> run_step(std::shared_ptr<WorkflowHtmlRuntime::State> state,
                                                 http::LoopbackRequest request, Caller caller)
{
    auto token = request.header("X-TARVEX-Workflow-Token");
    if (!token || token->empty())
        co_return answer(403, failure_body("Runtime token 不匹配"), caller);
    auto body = read_execute_request(request.body);
    if (!body) {
        auto failure = AppError::invalid_input("请求 JSON 不合法: " + body.error());
        log::warn(log_target, "HTML 工作流 Runtime 请求处理失败", {{"error", format_app_error(failure)}});
        co_return answer(400, failure_body(format_app_error(failure)), caller);
    }
    auto taken = co_await state->permit_take.send('p');
    (void)taken;
    auto ran = co_await run_workflow_html_step(state->data_dir, std::move(*body), std::move(*token), state->options.step);
    auto returned = co_await state->permit_return.receive();
    (void)returned;
    if (ran)
        co_return answer(200, step_result_value(*ran), caller);
    auto const& failure = ran.error();
    // Another package's token is refused exactly like a missing one.
    if (failure.kind() == AppErrorKind::SecurityViolation && failure.message() == token_mismatch_text)
        co_return answer(403, failure_body("Runtime token 不匹配"), caller);
    co_return answer(500, failure_body(format_app_error(failure)), caller);
}

// Method and path compare exactly: "/health?x", "/api/execute?x=1" and "get" are other routes.
bool is_step_route(http::LoopbackRequest const& request)
{
    return request.method == "POST" && request.target == "/api/execute";
}

// The answer of every request but a step's, which none of them needs a body for (2).
http::LoopbackResponse answer_without_body(WorkflowHtmlRuntime::State const& state, http::LoopbackRequest const& head)
{
    if (!state.available.load())
        return http::LoopbackResponse{503, {}, {}};
    auto caller = caller_of(head);
    if (caller == Caller::WebSite)
        return answer(403, failure_body("Origin 不允许"), caller);
    if (head.method == "GET" && head.target == "/health")
        return answer(200, json{{"available", true}, {"base_url", runtime_base_url(state.port.load())}}, caller);
    if (head.method == "OPTIONS")
        return answer(200, json{{"ok", true}}, caller);
    return answer(404, failure_body("Not found"), caller);
}

// (5)
http::LoopbackHeadCheck check_head(WorkflowHtmlRuntime::State const& state, http::LoopbackRequest const& head)
{
    if (!state.available.load() || !is_step_route(head))
        return {http::LoopbackSender::Refused, answer_without_body(state, head)};
    auto caller = caller_of(head);
    if (caller == Caller::WebSite)
        return {http::LoopbackSender::Refused, answer(403, failure_body("Origin 不允许"), caller)};
    auto token = head.header("X-TARVEX-Workflow-Token");
    if (!token || token->empty() || !workflow_html_token_registered(state.data_dir, *token))
        return {http::LoopbackSender::Refused, answer(403, failure_body("Runtime token 不匹配"), caller)};
    return {http::LoopbackSender::Proved, {}};
}

asio::awaitable<http::LoopbackResponse> route(std::weak_ptr<WorkflowHtmlRuntime::State> weak, http::LoopbackRequest request)
{
    auto state = weak.lock();
    if (!state || !state->available.load())
        co_return http::LoopbackResponse{503, {}, {}};
    if (!is_step_route(request) || caller_of(request) == Caller::WebSite)
        co_return answer_without_body(*state, request);
    auto caller = caller_of(request);
    auto stepped = co_await run_step(state, std::move(request), caller);
    co_return stepped;
}

} // namespace

std::uint16_t parse_runtime_port(std::optional<std::string_view> text)
{
    if (!text)
        return default_runtime_port;
    auto digits = *text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5)
        return default_runtime_port;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return default_runtime_port;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 65535 ? default_runtime_port : static_cast<std::uint16_t>(value);
}

std::uint16_t workflow_html_runtime_port()
{
    auto const* value = std::getenv(std::string(runtime_port_variable).c_str());
    return parse_runtime_port(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string runtime_base_url(std::uint16_t port) { return "http://" + std::string(runtime_host) + ":" + std::to_string(port); }

Result<std::shared_ptr<WorkflowHtmlRuntime>> WorkflowHtmlRuntime::serve(Runtime& runtime, std::filesystem::path data_dir,
                                                                        WorkflowHtmlRuntimeOptions options)
{
    auto state = std::make_shared<State>(runtime, std::move(data_dir), options,
                                         make_channel<char>(runtime.io().get_executor(), step_permits));
    http::LoopbackOptions server_options;
    server_options.port = options.port;
    server_options.read_timeout = options.read_timeout;
    server_options.body_limit = request_body_limit;
    std::weak_ptr<State> weak = state;
    server_options.check_head = [weak](http::LoopbackRequest const& head) {
        auto held = weak.lock();
        return held ? check_head(*held, head) : http::LoopbackHeadCheck{};
    };
    http::LoopbackHandler handler = [weak](http::LoopbackRequest request) { return route(weak, std::move(request)); };
    auto server = http::LoopbackServer::start(runtime.io(), server_options, std::move(handler));
    if (!server)
        return std::unexpected(AppError::other("HTML 工作流 Runtime 端口 " + std::to_string(options.port) +
                                               " 绑定失败（可能已被其他实例占用）: " + server.error().message()));
    state->port.store((*server)->port());
    state->server = std::move(*server);
    state->available.store(true);
    return std::shared_ptr<WorkflowHtmlRuntime>(new WorkflowHtmlRuntime(std::move(state)));
}

WorkflowHtmlRuntime::~WorkflowHtmlRuntime() { stop(); }

std::uint16_t WorkflowHtmlRuntime::port() const { return state_->port.load(); }

std::filesystem::path const& WorkflowHtmlRuntime::data_dir() const { return state_->data_dir; }

WorkflowHtmlRuntimeStatus WorkflowHtmlRuntime::status() const
{
    return {state_->available.load(), std::string(runtime_host), port(), base_url(), std::nullopt};
}

AsyncMutex& WorkflowHtmlRuntime::registry_lock() { return state_->registry_lock; }

void WorkflowHtmlRuntime::stop()
{
    if (state_->server)
        state_->server->stop();
}

} // namespace tarvex::workflow_html_runtime
