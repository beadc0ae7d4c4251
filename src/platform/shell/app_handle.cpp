#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::shell {

std::optional<std::filesystem::path> AppHandle::app_data_dir() const
{
    return services_.data_dir ? services_.data_dir : platform::app_data_dir();
}

void AppHandle::emit(std::string_view event, nlohmann::json const& payload) const
{
    for (auto* window : services_.windows->windows())
        window->emit(event, payload);
}

} // namespace tarvex::shell
