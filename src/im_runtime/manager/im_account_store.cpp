// The stored IM accounts and their secrets: the row query the manager's reads go through, the
// accounts with which of their secrets are missing, and the secrets in the credential store.

#include "im_runtime/manager/im_account_store.hpp"

#include <functional>
#include <set>

#include "core/async.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::im_runtime {

namespace {

using RowQuery = std::function<Result<std::vector<storage::Row>>(storage::Connection&)>;

Result<ImAccount> decode_im_account_row(storage::Row const& row, std::optional<std::set<std::string>> const& missing)
{
    ImAccount account;
    auto const platform_text = TRY(row.text("platform"));
    auto const config_text = TRY(row.text("config_json"));
    auto const credential_ref = TRY(row.optional_text("credential_ref"));
    account.id = TRY(row.text("id"));
    account.platform = TRY(parse_im_platform(platform_text));
    account.provider = TRY(row.text("provider"));
    account.display_name_masked = TRY(row.optional_text("display_name_masked"));
    account.status = TRY(row.text("status"));
    account.configured = credential_ref && !(missing && missing->contains(*credential_ref));
    account.last_error_code = TRY(row.optional_text("last_error_code"));
    account.last_connected_at = TRY(row.optional_text("last_connected_at"));
    auto config = parse_json(config_text);
    if (!config)
        return std::unexpected(AppError::serialization("im_accounts.config_json is not JSON"));
    account.config = std::move(*config);
    return account;
}

} // namespace

// ---- Rows ----

asio::awaitable<Result<std::vector<storage::Row>>> query_rows(ImRuntimeManager& manager, std::string sql,
                                                              std::vector<json> params)
{
    RowQuery query = [sql = std::move(sql), params = std::move(params)](storage::Connection& connection) {
        return connection.query(sql, params);
    };
    auto rows = co_await manager.storage().read(std::move(query));
    co_return rows;
}

// ---- Accounts ----

asio::awaitable<Result<std::vector<ImAccount>>> list_im_accounts(ImRuntimeManager& manager)
{
    auto read = co_await query_rows(manager,
                                    "SELECT id, platform, provider, display_name_masked, status, credential_ref, "
                                    "last_error_code, last_connected_at, config_json FROM im_accounts "
                                    "ORDER BY platform, provider");
    auto rows = CO_TRY(std::move(read));
    std::optional<std::set<std::string>> missing;
    {
        std::lock_guard lock(manager.missing_credentials_mutex);
        missing = manager.missing_credential_refs;
    }
    // An account whose row does not read is left out and logged; the other platforms work on.
    co_return storage::map_rows_leaving_out_damaged(
        rows, [&missing](storage::Row const& row) { return decode_im_account_row(row, missing); },
        {.target = manager_log_target, .list = "IM accounts"});
}

asio::awaitable<Result<void>> refresh_missing_im_credentials(ImRuntimeManager& manager)
{
    std::vector<json> read_params{std::string(connector_provider)};
    auto read = co_await query_rows(manager, "SELECT credential_ref FROM im_accounts WHERE provider = ? AND credential_ref IS NOT NULL", std::move(read_params));
    auto rows = CO_TRY(std::move(read));
    std::vector<std::string> references;
    for (auto const& row : rows)
        references.push_back(CO_TRY(row.text("credential_ref")));
    auto checked = co_await run_blocking(manager.runtime(), [&]() -> Result<std::set<std::string>> {
        std::set<std::string> missing;
        for (auto const& reference : references)
            if (!TRY(im_credential_exists(manager, reference)))
                missing.insert(reference);
        return missing;
    });
    auto missing = CO_TRY(std::move(checked));
    std::lock_guard lock(manager.missing_credentials_mutex);
    manager.missing_credential_refs = std::move(missing);
    co_return Result<void>{};
}

// ---- Credentials ----

Result<std::string> read_im_credential(ImRuntimeManager& manager, std::string const& reference)
{
    auto found = manager.credentials().lookup(credential_service, reference);
    if (!found)
        return std::unexpected(AppError::internal("im_keychain_open_failed"));
    if (!*found)
        return std::unexpected(AppError::invalid_input("im_credentials_missing"));
    return std::move(**found);
}

Result<bool> im_credential_exists(ImRuntimeManager& manager, std::string const& reference)
{
    auto read = read_im_credential(manager, reference);
    if (read)
        return true;
    if (read.error().kind() == AppErrorKind::InvalidInput && read.error().message() == "im_credentials_missing")
        return false;
    return std::unexpected(std::move(read).error());
}

Result<void> write_im_credential(ImRuntimeManager& manager, std::string const& reference, std::string const& secret)
{
    if (!manager.credentials().store(credential_service, reference, secret))
        return std::unexpected(AppError::internal("im_keychain_write_failed"));
    return {};
}

Result<void> delete_im_credential(ImRuntimeManager& manager, std::string const& reference)
{
    if (!manager.credentials().remove(credential_service, reference))
        return std::unexpected(AppError::internal("im_keychain_delete_failed"));
    return {};
}

} // namespace tarvex::im_runtime
