#include "agent_runtime/provider_auth.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_runtime/run_json.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json base_payload(std::string id, std::string_view run_id)
{
    // nlohmann::json keeps its keys in byte order, the order these payloads are written in.
    json payload;
    payload["version"] = "agent.extension_ui.v1";
    payload["type"] = "extension_ui_request";
    payload["id"] = std::move(id);
    payload["executionId"] = run_id;
    payload["sessionId"] = provider_auth_session_id;
    payload["extensionId"] = provider_auth_extension_id;
    return payload;
}

} // namespace

void ProviderAuthService::register_prompt(std::string id, std::string run_id, std::shared_ptr<ProviderAuthStdin> writer)
{
    std::unique_lock lock(pending_mutex);
    pending.insert_or_assign(std::move(id), PendingProviderAuthPrompt{std::move(run_id), std::move(writer)});
}

void ProviderAuthService::forget_run(std::string_view run_id)
{
    std::unique_lock lock(pending_mutex);
    std::erase_if(pending, [run_id](auto const& entry) { return entry.second.run_id == run_id; });
}

bool ProviderAuthService::is_pending(std::string_view id)
{
    std::shared_lock lock(pending_mutex);
    return pending.find(id) != pending.end();
}

Result<json> provider_auth_prompt_payload(json const& frame, std::string_view run_id)
{
    auto id = string_at(frame, {"id"});
    if (!id)
        return std::unexpected(AppError::runtime_unavailable("provider auth prompt has no id"));
    auto prompt = frame.find("prompt");
    if (prompt == frame.end())
        return std::unexpected(AppError::runtime_unavailable("provider auth prompt is missing"));
    auto type = string_at(*prompt, {"type"}).value_or("text");
    auto payload = base_payload(std::move(*id), run_id);
    payload["method"] = type == "select" ? "select" : "input";
    payload["title"] = string_at(*prompt, {"message"}).value_or("Provider authentication");
    payload["inputType"] = type;
    if (prompt->is_object() && prompt->contains("placeholder"))
        payload["placeholder"] = prompt->at("placeholder");
    if (type == "select") {
        auto options = json::array();
        auto details = json::array();
        if (prompt->is_object() && prompt->contains("options")) {
            details = prompt->at("options");
            if (details.is_array())
                for (auto const& option : details)
                    if (option.is_object() && option.contains("id"))
                        options.push_back(option.at("id"));
        }
        payload["options"] = std::move(options);
        payload["optionDetails"] = std::move(details);
    }
    return payload;
}

json provider_auth_notice_payload(json const& frame, std::string_view run_id)
{
    json event = frame.is_object() && frame.contains("event") ? frame.at("event") : json(nullptr);
    auto const type = string_at(event, {"type"});
    std::string message;
    if (type == "auth_url")
        message = string_at(event, {"instructions"}).or_else([&] { return string_at(event, {"url"}); })
                      .value_or("Open the provider sign-in page");
    else if (type == "device_code")
        message = string_at(event, {"userCode"}).value_or("Provider device authorization is ready");
    else
        message = string_at(event, {"message"}).value_or("Provider authentication updated");
    auto payload = base_payload(std::string(provider_auth_notify_prefix) + new_uuid_v4(), run_id);
    payload["method"] = "notify";
    payload["message"] = std::move(message);
    payload["notifyType"] = "info";
    payload["authEvent"] = std::move(event);
    return payload;
}

Result<nlohmann::ordered_json> answer_provider_auth_prompt(ExtensionUiResponse const& response)
{
    nlohmann::ordered_json line;
    if (response.cancelled && *response.cancelled) {
        line["cancelled"] = true;
        line["id"] = response.id;
        line["type"] = "prompt_response";
        return line;
    }
    std::string value;
    if (response.value)
        value = *response.value;
    else if (response.confirmed)
        value = *response.confirmed ? "true" : "false";
    else
        return std::unexpected(AppError::invalid_input("provider auth response has no value"));
    line["id"] = response.id;
    line["type"] = "prompt_response";
    line["value"] = std::move(value);
    return line;
}

asio::awaitable<Result<void>> deliver_provider_auth_answer(ProviderAuthService& auth, ExtensionUiResponse response,
                                                           std::chrono::milliseconds timeout)
{
    using namespace asio::experimental::awaitable_operators;
    auto line = CO_TRY(answer_provider_auth_prompt(response));
    std::shared_ptr<ProviderAuthStdin> writer;
    std::shared_ptr<std::atomic<bool>> submitting;
    {
        std::shared_lock lock(auth.pending_mutex);
        auto found = auth.pending.find(response.id);
        if (found == auth.pending.end())
            co_return std::unexpected(AppError::invalid_input("provider auth UI request is no longer pending"));
        writer = found->second.stdin_writer;
        submitting = found->second.submitting;
    }
    if (submitting->exchange(true))
        co_return std::unexpected(AppError::invalid_input("provider auth UI response is already being submitted"));

    std::string text;
    try {
        text = line.dump();
    } catch (json::exception const&) {
        submitting->store(false);
        co_return std::unexpected(AppError::invalid_input("provider auth response is not valid UTF-8"));
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    auto raced = co_await serialized(writer->write_line(std::move(text)) ||
                                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
        submitting->store(false);
        co_return std::unexpected(AppError::timeout("provider auth UI response timed out"));
    }
    auto written = std::move(std::get<0>(raced));
    if (!written) {
        submitting->store(false);
        co_return std::unexpected(std::move(written).error());
    }
    std::unique_lock lock(auth.pending_mutex);
    auth.pending.erase(response.id);
    co_return Result<void>{};
}

} // namespace tarvex::agent_runtime
