#include "platform_node_runtime/records.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace tarvex::platform_node_runtime {

PlatformNodeRuntimeError node_runtime_failure(std::string_view code, std::string_view step, std::string message) {
    return PlatformNodeRuntimeError{std::string(step), std::string(code), std::move(message)};
}

PlatformNodeRuntimeError node_runtime_failure(std::string_view code, std::string_view step, std::string_view context,
                                              std::string_view cause) {
    std::string message(context);
    message += ": ";
    message += cause;
    return node_runtime_failure(code, step, std::move(message));
}

std::string os_error_description(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return AppError::io_from_errno(error.value()).message();
    }
    return error.message();
}

PlatformNodeRuntimeError node_runtime_io_failure(std::string_view code, std::string_view step, std::string_view context,
                                                 std::error_code error) {
    return node_runtime_failure(code, step, context, os_error_description(error));
}

std::string runtime_version_text(RuntimeVersion const& version) {
    if (auto const* text = std::get_if<std::string>(&version)) {
        return std::string(trim_unicode_whitespace(*text));
    }
    return std::to_string(std::get<std::uint64_t>(version));
}

std::string_view candidate_state(NodeInstallationOrigin origin) {
    switch (origin) {
    case NodeInstallationOrigin::CurrentPointer: return "existing_current";
    case NodeInstallationOrigin::Extracted: return "installing";
    case NodeInstallationOrigin::Existing: return "ready_needs_activation";
    }
    return "installing";
}

} // namespace tarvex::platform_node_runtime
