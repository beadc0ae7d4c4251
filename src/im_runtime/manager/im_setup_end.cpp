// The end every account set-up shares. The connector's set-up writes the account's secrets into
// config.toml in the clear; every end of a set-up rewrites that file from the stored accounts
// (placeholders only) and removes the QR image.

#include "im_runtime/manager/im_setup_end.hpp"

#include <system_error>

#include "core/async.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"

namespace tarvex::im_runtime {

namespace fs = std::filesystem;

fs::path qr_image_path(fs::path const& data_dir, ImPlatform platform)
{
    return data_dir / (std::string(im_platform_wire_name(platform)) + "-setup-qr.png");
}

// The end of a set-up: config.toml from the stored accounts, or no file at all rather than
// one that may still hold a secret; the QR image goes.
asio::awaitable<void> clean_up_after_setup(ImRuntimeManager& manager, ImPlatform platform)
{
    auto rewritten = co_await write_connector_config(manager, std::nullopt);
    if (!rewritten) {
        std::error_code ignored;
        fs::remove(manager.home_dir() / "config.toml", ignored);
    }
    std::error_code ignored;
    fs::remove(qr_image_path(manager.home_dir() / "data", platform), ignored);
}

asio::awaitable<void> record_failed_im_setup(ImRuntimeManager& manager, ImPlatform platform, std::string code)
{
    co_await clean_up_after_setup(manager, platform);
    set_im_setup_status(manager, platform, ImConnectionPhase::Failed, std::move(code));
}

} // namespace tarvex::im_runtime
