#pragma once
// Starting the serving connector: its configuration file and environment, the launch, the start
// with its failure record, the resume at start-up, the platforms' set-up status and the
// connector's output log.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/child_process.hpp"
#include "core/result.hpp"
#include "im_runtime/manager/im_records.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"

namespace tarvex::im_runtime {

[[nodiscard]] boost::asio::awaitable<Result<void>> write_connector_config(ImRuntimeManager& manager,
                                                                          std::optional<ImPlatform> window);
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_resumable_im_accounts(ImRuntimeManager& manager);
// The served accounts with their secrets' text, read on the blocking pool. Read before a lock
// of the manager is taken: a credential store that does not answer holds only the one that asked.
struct ConnectorSecrets {
    std::vector<std::pair<ImAccount, std::string>> accounts;
};
[[nodiscard]] boost::asio::awaitable<Result<ConnectorSecrets>> read_connector_secrets(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> build_cc_connect_env(ImRuntimeManager& manager,
                                                                                           ConnectorSecrets const& secrets);
[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> launch_im_runtime(ImRuntimeManager& manager,
                                                                               std::optional<ImAuthorizationWindow> window);
[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> start_im_runtime(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> refresh_and_start_im_runtime(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ImActiveProcess>>> resume_connected_im_accounts(ImRuntimeManager& manager);
// The start-up's one-shot resume: a failure is logged, never returned.
boost::asio::awaitable<void> resume_im_runtime(Manager manager);
void set_im_setup_status(ImRuntimeManager& manager, ImPlatform platform, ImConnectionPhase phase,
                         std::optional<std::string> error_code);
// Reads one output stream of the connector and logs each line by category, never its text.
boost::asio::awaitable<void> watch_cc_connect_output(std::shared_ptr<child::Child> process, child::OutputStream stream);

} // namespace tarvex::im_runtime
