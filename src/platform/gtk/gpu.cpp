#include "platform/gtk/gpu.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/log.hpp"

namespace tarvex::gtk {

bool gpu_usable(std::filesystem::path const& dev)
{
    auto const openable = [](std::filesystem::path const& device) {
        return ::access(device.c_str(), R_OK | W_OK) == 0;
    };
    if (openable(dev / "nvidiactl"))
        return true;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(dev / "dri", error))
        if (entry.path().filename().string().starts_with("renderD") && openable(entry.path()))
            return true;
    return false;
}

bool draw_without_gl_where_no_gpu(std::filesystem::path const& dev)
{
    if (std::getenv("GDK_GL") != nullptr || gpu_usable(dev))
        return false;
    // GTK reads it once, as it starts; WebKit then finds no GL and turns its acceleration off.
    if (::setenv("GDK_GL", "disable", 0) != 0)
        return false;
    log::info("tarvex::platform::gtk", "no GPU can be used: the window draws without GL");
    return true;
}

} // namespace tarvex::gtk
