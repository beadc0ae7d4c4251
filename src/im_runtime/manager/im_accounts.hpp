#pragma once
// The IM accounts' commands: the connection status, linking through the connector's QR set-up
// and the saving of its result, unlinking, the allowed sender, the authorization window, and the
// storage consent with the migration receipts.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "im_runtime/manager/im_records.hpp"

namespace tarvex::im_runtime {

class ImRuntimeManager;

// ---- Accounts ----
[[nodiscard]] boost::asio::awaitable<Result<ImConnectionStatus>> read_im_connection_status(ImRuntimeManager& manager,
                                                                                          ImPlatform platform);
[[nodiscard]] boost::asio::awaitable<Result<ImConnectionStatus>> connect_im_account(ImRuntimeManager& manager,
                                                                                   ImPlatform platform);
[[nodiscard]] boost::asio::awaitable<Result<void>> apply_im_account_setup(ImRuntimeManager& manager, ImPlatform platform);
[[nodiscard]] boost::asio::awaitable<Result<ImConnectionStatus>> disconnect_im_account(ImRuntimeManager& manager,
                                                                                      ImPlatform platform);
[[nodiscard]] boost::asio::awaitable<Result<ImConnectionStatus>> set_im_allow_from(ImRuntimeManager& manager,
                                                                                  ImSetAllowFromRequest request);
[[nodiscard]] boost::asio::awaitable<Result<ImConnectionStatus>> begin_im_authorization(ImRuntimeManager& manager,
                                                                                       ImPlatform platform);

// ---- Storage consent and migration receipts ----
[[nodiscard]] boost::asio::awaitable<Result<void>> set_im_storage_consent(ImRuntimeManager& manager,
                                                                          ImStorageConsent consent);
[[nodiscard]] boost::asio::awaitable<Result<ImStorageConsent>> get_im_storage_consent(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ImMigrationReceipt>>> list_im_migration_receipts(ImRuntimeManager& manager);

} // namespace tarvex::im_runtime
