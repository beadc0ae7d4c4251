#pragma once
// The stored IM accounts and their secrets: the row query the manager's reads go through, the
// accounts with which of their secrets are missing, and the secrets in the credential store.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "im_runtime/manager/im_records.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::im_runtime {

class ImRuntimeManager;

// ---- Rows ----
[[nodiscard]] boost::asio::awaitable<Result<std::vector<storage::Row>>> query_rows(ImRuntimeManager& manager,
                                                                                   std::string sql,
                                                                                   std::vector<json> params);
// The same with params at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<std::vector<storage::Row>>>
query_rows(ImRuntimeManager& manager, std::string sql)
{
    return query_rows(manager, std::move(sql), {});
}

// ---- Accounts ----
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ImAccount>>> list_im_accounts(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<void>> refresh_missing_im_credentials(ImRuntimeManager& manager);

// ---- Credentials ----
[[nodiscard]] Result<std::string> read_im_credential(ImRuntimeManager& manager, std::string const& reference);
[[nodiscard]] Result<bool> im_credential_exists(ImRuntimeManager& manager, std::string const& reference);
[[nodiscard]] Result<void> write_im_credential(ImRuntimeManager& manager, std::string const& reference,
                                               std::string const& secret);
[[nodiscard]] Result<void> delete_im_credential(ImRuntimeManager& manager, std::string const& reference);

} // namespace tarvex::im_runtime
