#pragma once
// The manager's install of the connector from the program's resources (the bundle checks and the
// file switch under it are in im_bundle.hpp).

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "im_runtime/manager/im_records.hpp"

namespace tarvex::im_runtime {

class ImRuntimeManager;

[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> install_im_runtime(ImRuntimeManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<void>> ensure_im_runtime_installed(ImRuntimeManager& manager);
[[nodiscard]] Result<bool> is_im_runtime_installed(ImRuntimeManager& manager);

} // namespace tarvex::im_runtime
