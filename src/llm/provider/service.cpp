#include "llm/provider/service.hpp"

#include <array>
#include <functional>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::llm::provider {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using storage::Connection;
using storage::Row;

constexpr std::string_view account_columns =
    "SELECT id, provider_id, display_name, auth_kind, non_secret_config_json, secret_ref, enabled, "
    "verification_status, last_tested_at, last_test_error_code FROM llm_provider_accounts";

AppError account_not_found() { return AppError::invalid_input("LLM Provider 账号不存在"); }

// Four optional texts of a stored route, in the order access mode, provider, account, model.
Result<std::optional<ModelRoute>> route_of_row(Row const& row, std::array<std::string_view, 4> columns)
{
    auto mode = TRY(row.optional_text(columns[0]));
    auto provider = TRY(row.optional_text(columns[1]));
    auto account = TRY(row.optional_text(columns[2]));
    auto model = TRY(row.optional_text(columns[3]));
    return resolve_llm_route(std::move(mode), std::move(provider), std::move(account), std::move(model));
}

std::vector<json> route_params(std::optional<ModelRoute> const& route)
{
    if (!route)
        return {nullptr, nullptr, nullptr, nullptr};
    return {access_mode_text(route->access_mode), route->provider_id,
            route->account_id ? json(*route->account_id) : json(nullptr), route->model_id};
}

// Clears the default route when it names the account: the table refuses a BYOK default without
// an account, and a changed account must pass a new test before it serves.
asio::awaitable<Result<void>> clear_default_route_naming(LlmProviderService const& service, std::string account_id)
{
    auto current = co_await get_default_route(*service.storage);
    auto route = CO_TRY(current);
    if (!route || route->account_id != account_id)
        co_return Result<void>{};
    auto cleared = co_await set_default_route(service, std::nullopt);
    co_return cleared;
}

} // namespace

Task<ProviderAccount> get_provider_account(LlmProviderService const& service, std::string account_id)
{
    std::function<Result<std::optional<ProviderAccount>>(Connection&)> query =
        [account_id](Connection& connection) -> Result<std::optional<ProviderAccount>> {
        std::vector<json> params{account_id};
        auto row = TRY(connection.query_row(std::string(account_columns) + " WHERE id = ?1 LIMIT 1", params));
        if (!row)
            return std::optional<ProviderAccount>();
        auto account = TRY(decode_provider_account_row(*row));
        return std::optional<ProviderAccount>(std::move(account));
    };
    auto read = co_await service.storage->read<std::optional<ProviderAccount>>(std::move(query));
    auto found = CO_TRY(read);
    if (!found)
        co_return std::unexpected(account_not_found());
    co_return fill_secret_presence(*service.secrets, std::move(*found));
}

Task<std::vector<ProviderAccount>> list_provider_accounts(LlmProviderService const& service)
{
    std::function<Result<std::vector<ProviderAccount>>(Connection&)> query =
        [](Connection& connection) -> Result<std::vector<ProviderAccount>> {
        auto rows =
            TRY(connection.query(std::string(account_columns) + " ORDER BY provider_id, display_name, created_at"));
        return storage::map_rows(rows, &decode_provider_account_row);
    };
    auto read = co_await service.storage->read<std::vector<ProviderAccount>>(std::move(query));
    auto accounts = CO_TRY(read);
    for (auto& account : accounts)
        account = fill_secret_presence(*service.secrets, std::move(account));
    co_return accounts;
}

Task<ProviderAccount> upsert_provider_account(LlmProviderService const& service, UpsertProviderAccountRequest request)
{
    auto valid = validate_provider_account_request(request);
    CO_TRY(valid);
    std::string id = request.id ? *request.id : new_uuid_v4();
    std::string reference = provider_secret_ref(id);
    if (!request.secret_values.empty()) {
        // The whole entry is replaced: values not sent again and a stored credential are gone.
        ProviderSecretPayload payload{1, std::nullopt, request.secret_values};
        auto serialized = serialize_provider_secret_payload(payload);
        auto text = CO_TRY(std::move(serialized));
        auto written = service.secrets->write_secret(reference, text);
        CO_TRY(written);
    }
    json config = json::object();
    for (auto const& [key, value] : request.non_secret_config)
        config[key] = value;
    std::vector<json> params{id,
                             request.provider_id,
                             std::string(trim_unicode_whitespace(request.display_name)),
                             request.auth_kind,
                             storage::json_text(config),
                             reference,
                             request.enabled};
    auto stored = co_await service.storage->writer().exec_raw_with_params(
        "INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, non_secret_config_json, "
        "secret_ref, enabled, verification_status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'unverified', "
        "datetime('now')) ON CONFLICT(id) DO UPDATE SET provider_id = excluded.provider_id, display_name = "
        "excluded.display_name, auth_kind = excluded.auth_kind, non_secret_config_json = "
        "excluded.non_secret_config_json, enabled = excluded.enabled, verification_status = 'unverified', "
        "last_test_error_code = NULL, updated_at = datetime('now')",
        std::move(params));
    CO_TRY(stored);
    auto cleared = co_await clear_default_route_naming(service, id);
    CO_TRY(cleared);
    auto account = co_await get_provider_account(service, id);
    co_return account;
}

Task<void> delete_provider_account(LlmProviderService const& service, std::string account_id)
{
    auto loaded = co_await get_provider_account(service, account_id);
    auto account = CO_TRY(loaded);
    auto cleared = co_await clear_default_route_naming(service, account_id);
    CO_TRY(cleared);
    std::vector<json> params{json(account_id)};
    auto deleted = co_await service.storage->writer().exec_raw_with_params(
        "DELETE FROM llm_provider_accounts WHERE id = ?1", std::move(params));
    CO_TRY(deleted);
    auto removed = service.secrets->delete_secret(provider_secret_ref(account.id));
    CO_TRY(removed);
    co_return Result<void>{};
}

Task<std::optional<ModelRoute>> get_default_route(storage::StorageEngine const& storage)
{
    std::function<Result<std::optional<ModelRoute>>(Connection&)> query =
        [](Connection& connection) -> Result<std::optional<ModelRoute>> {
        auto row = TRY(connection.query_row(
            "SELECT access_mode, provider_id, account_id, model_id FROM llm_preferences WHERE singleton_id = 1"));
        if (!row)
            return std::unexpected(AppError::storage("Query returned no rows"));
        return route_of_row(*row, {"access_mode", "provider_id", "account_id", "model_id"});
    };
    auto read = co_await storage.read<std::optional<ModelRoute>>(std::move(query));
    co_return read;
}

Task<void> validate_llm_route(LlmProviderService const& service, ModelRoute route)
{
    if (trim_unicode_whitespace(route.model_id).empty())
        co_return std::unexpected(AppError::invalid_input("模型 ID 不能为空"));
    if (route.access_mode == LlmAccessMode::Managed) {
        if (route.provider_id != "tarvex" || route.account_id)
            co_return std::unexpected(AppError::invalid_input("Tarvex 套餐路由无效"));
        co_return Result<void>{};
    }
    if (!route.account_id)
        co_return std::unexpected(AppError::invalid_input("BYOK 路由缺少账号"));
    auto loaded = co_await get_provider_account(service, *route.account_id);
    auto account = CO_TRY(loaded);
    if (account.provider_id != route.provider_id || !account.enabled || !account.verified())
        co_return std::unexpected(AppError::invalid_input("BYOK 账号未验证、已停用或与 Provider 不匹配"));
    co_return Result<void>{};
}

Task<void> set_default_route(LlmProviderService const& service, std::optional<ModelRoute> route)
{
    if (route) {
        auto valid = co_await validate_llm_route(service, *route);
        CO_TRY(valid);
    }
    auto written = co_await service.storage->writer().exec_raw_with_params(
        "UPDATE llm_preferences SET access_mode = ?1, provider_id = ?2, account_id = ?3, model_id = ?4, "
        "updated_at = datetime('now') WHERE singleton_id = 1",
        route_params(route));
    co_return written;
}

Task<void> set_session_route(LlmProviderService const& service, std::string session_id, ModelRoute route)
{
    auto valid = co_await validate_llm_route(service, route);
    CO_TRY(valid);
    auto params = route_params(route);
    params.push_back(session_id);
    auto written = co_await service.storage->writer().exec_raw_with_params_counted(
        "UPDATE chat_sessions SET llm_access_mode = ?1, llm_provider_id = ?2, llm_account_id = ?3, llm_model = ?4, "
        "updated_at = datetime('now') WHERE id = ?5",
        std::move(params));
    auto changed = CO_TRY(written);
    // Reporting success for a session that does not exist would tell the caller a route was
    // stored when nothing was.
    if (changed == 0)
        co_return std::unexpected(AppError::invalid_input("会话不存在"));
    co_return Result<void>{};
}

Task<ModelRoute> resolve_effective_route(LlmProviderService const& service, std::optional<ModelRoute> explicit_route)
{
    if (explicit_route) {
        auto valid = co_await validate_llm_route(service, *explicit_route);
        CO_TRY(valid);
        co_return std::move(*explicit_route);
    }
    auto read = co_await get_default_route(*service.storage);
    auto route = CO_TRY(read);
    if (!route)
        co_return std::unexpected(AppError::llm_gateway("尚未配置模型服务"));
    co_return std::move(*route);
}

Task<ModelRoute> resolve_session_route(LlmProviderService const& service,
                                       std::optional<std::map<std::string, std::string>> metadata)
{
    std::optional<std::string> session_id;
    if (metadata)
        if (auto found = metadata->find("session_id"); found != metadata->end())
            session_id = found->second;
    if (!session_id) {
        auto route = co_await resolve_effective_route(service, std::nullopt);
        co_return route;
    }
    using Stored = std::optional<std::optional<ModelRoute>>; // no row / row without route / route
    std::function<Result<Stored>(Connection&)> query = [session_id](Connection& connection) -> Result<Stored> {
        std::vector<json> params{*session_id};
        auto row = TRY(connection.query_row("SELECT llm_access_mode, llm_provider_id, llm_account_id, llm_model "
                                            "FROM chat_sessions WHERE id = ?1 LIMIT 1",
                                            params));
        if (!row)
            return Stored();
        auto route = TRY(route_of_row(*row, {"llm_access_mode", "llm_provider_id", "llm_account_id", "llm_model"}));
        return Stored(std::move(route));
    };
    auto read = co_await service.storage->read<Stored>(std::move(query));
    auto stored = CO_TRY(read);
    if (!stored) {
        auto route = co_await resolve_effective_route(service, std::nullopt);
        co_return route;
    }
    if (*stored) {
        auto valid = co_await validate_llm_route(service, **stored);
        CO_TRY(valid);
        co_return std::move(**stored);
    }
    auto resolved = co_await resolve_effective_route(service, std::nullopt);
    auto route = CO_TRY(resolved);
    auto pinned = co_await set_session_route(service, *session_id, route);
    CO_TRY(pinned);
    co_return route;
}

} // namespace tarvex::llm::provider
