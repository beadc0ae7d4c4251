#pragma once
// The strict path check shared by the two opening commands: only existing absolute paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.hpp"

namespace tarvex::system::commands {

enum class LocalPathFailure { Validation, IoNotFound, IoPermissionDenied, Opener };

struct AcceptedPath {
    std::filesystem::path path;
    bool is_file = false;
};

[[nodiscard]] std::expected<AcceptedPath, LocalPathFailure> check_local_path(std::string_view text);
[[nodiscard]] std::vector<std::string> read_local_reference_schemes();
[[nodiscard]] std::string build_local_reference_url(std::string_view scheme, std::string_view path,
                                                    std::optional<std::uint32_t> line, std::uint32_t column);
[[nodiscard]] ClientFaultV1 local_path_fault(LocalPathFailure failure, std::string_view operation);

} // namespace tarvex::system::commands
