#include "platform/shell/app_handle.hpp"

#include "core/json.hpp"
#include "platform/paths.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::shell {

std::optional<std::filesystem::path> AppHandle::app_data_dir() const
{
    return services_.data_dir ? services_.data_dir : platform::app_data_dir();
}

std::optional<std::filesystem::path> AppHandle::app_local_data_dir() const { return platform::app_local_data_dir(); }

std::optional<std::filesystem::path> AppHandle::resource_dir() const
{
    if (services_.resource_dir)
        return services_.resource_dir;
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return executable.parent_path();
}

void AppHandle::emit(std::string_view event, nlohmann::json const& payload) const
{
    for (auto* window : services_.windows->windows())
        window->emit(event, payload);
}

} // namespace tarvex::shell
