#pragma once
// The end every account set-up shares: the connector's configuration rewritten from the stored
// accounts, the QR image removed, and for a failed set-up its status.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "im_runtime/manager/im_records.hpp"

namespace tarvex::im_runtime {

class ImRuntimeManager;

// Where the connector's set-up of the platform writes its QR image.
[[nodiscard]] std::filesystem::path qr_image_path(std::filesystem::path const& data_dir, ImPlatform platform);
// config.toml from the stored accounts, or none, and the QR image gone.
boost::asio::awaitable<void> clean_up_after_setup(ImRuntimeManager& manager, ImPlatform platform);
// A set-up that ended without its account: the clean-up every end of a set-up does, then the
// platform's set-up status "failed" with the code.
boost::asio::awaitable<void> record_failed_im_setup(ImRuntimeManager& manager, ImPlatform platform, std::string code);

} // namespace tarvex::im_runtime
