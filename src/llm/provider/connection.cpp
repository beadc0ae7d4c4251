// The connection test and model discovery of provider accounts.

#include <algorithm>
#include <chrono>

#include "core/json.hpp"
#include "core/log.hpp"
#include "llm/error_class.hpp"
#include "llm/provider/service.hpp"
#include "llm/provider/service_target.hpp"
#include "storage/storage.hpp"

namespace tarvex::llm::provider {

namespace {

using json = nlohmann::json;

constexpr std::string_view provider_target = "tarvex::llm::provider";

chat_client::ChatRequest probe_request()
{
    chat_client::ChatRequest request;
    chat_client::ChatMessage message;
    message.role = chat_client::ChatRole::User;
    message.text = "Reply with exactly OK.";
    request.messages.push_back(std::move(message));
    request.options.temperature = 0.0;
    request.options.max_tokens = 8;
    return request;
}

} // namespace

nlohmann::ordered_json provider_test_result_json(ProviderTestResult const& result)
{
    nlohmann::ordered_json out;
    out["ok"] = result.ok;
    out["providerId"] = result.provider_id;
    out["accountId"] = result.account_id;
    out["modelId"] = result.model_id;
    out["latencyMs"] = result.latency_ms;
    out["errorCode"] = result.error_code ? nlohmann::ordered_json(*result.error_code) : nlohmann::ordered_json();
    out["message"] = result.message;
    return out;
}

Task<void> record_provider_account_test_result(LlmProviderService const& service, std::string account_id, bool passed,
                                               std::optional<std::string> error_code)
{
    std::vector<json> params{passed ? "verified" : "failed", error_code ? json(*error_code) : json(nullptr),
                             account_id};
    auto written = co_await service.storage->writer().exec_raw_with_params(
        "UPDATE llm_provider_accounts SET verification_status = ?, last_tested_at = datetime('now'), "
        "last_test_error_code = ?, updated_at = datetime('now') WHERE id = ?",
        std::move(params));
    co_return written;
}

Task<ProviderTestResult> test_provider_account(LlmProviderService const& service, std::string account_id,
                                               std::string model_id)
{
    auto started = std::chrono::steady_clock::now();
    auto loaded = co_await get_provider_account(service, account_id);
    auto account = CO_TRY(loaded);
    auto resolved = resolve_byok_service_target(*service.secrets, account, model_id);
    auto target = CO_TRY(resolved);
    auto answered =
        co_await chat_client::chat(service.storage->runtime(), target.client, probe_request(), service.probe);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    ProviderTestResult result;
    result.provider_id = account.provider_id;
    result.account_id = account.id;
    result.model_id = model_id;
    result.latency_ms = static_cast<std::uint64_t>(elapsed.count());
    if (!answered) {
        result.error_code = std::string(classify_llm_http_error(answered.error()));
        result.message = "Provider 连接失败：" + format_app_error(answered.error());
    } else if (answered->has_text()) {
        result.ok = true;
        result.message = "Provider 连接成功";
    } else {
        result.error_code = "empty_response";
        result.message = "Provider 返回了空响应";
    }
    auto recorded = co_await record_provider_account_test_result(service, account.id, result.ok, result.error_code);
    CO_TRY(recorded);
    if (auto breakers = service.breakers->get(); breakers && result.ok)
        breakers->close_breaker(account);
    co_return result;
}

Task<std::vector<std::string>> discover_provider_models(LlmProviderService const& service, std::string account_id)
{
    auto loaded = co_await get_provider_account(service, account_id);
    auto account = CO_TRY(loaded);
    auto resolved = resolve_byok_service_target(*service.secrets, account, "");
    auto target = CO_TRY(resolved);
    auto listed = co_await chat_client::list_models(service.storage->runtime(), target.client, service.probe);
    if (!listed) {
        log::warn(provider_target, "Provider 模型发现失败，返回维护的推荐模型",
                  {{"provider_id", account.provider_id}, {"error", format_app_error(listed.error())}});
        co_return target.catalog_entry.recommended_models;
    }
    auto names = std::move(*listed);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    co_return names;
}

} // namespace tarvex::llm::provider
