#pragma once
// The two fatal start-up dialogs: they record a desktop fault, show its code and a reference
// number, and end the program with exit code 1 once closed. They return at once.

#include <string>
#include <string_view>

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

inline constexpr std::string_view startup_dialog_title = "Tarvex 启动失败";
inline constexpr int startup_failure_exit_code = 1;

// The first 12 hexadecimal digits of an incident id, in capitals.
[[nodiscard]] std::string incident_reference_number(std::string_view incident_id);

void show_storage_failure_dialog(shell::AppHandle& app, std::string_view operation, std::string_view source_kind,
                                 std::string_view cause = {});
void show_model_service_failure_dialog(shell::AppHandle& app, std::string_view source_kind, std::string_view cause = {});

} // namespace tarvex::app
