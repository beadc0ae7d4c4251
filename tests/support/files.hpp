#pragma once
// Writing and reading whole files in test set-ups.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace tarvex::testing {

// Writes the bytes, creating the missing parent folders.
inline void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file, empty when it cannot be read (a /proc file of a process that ended mid-read
// included).
inline std::string read_file(std::filesystem::path const& path) { return read_file_bytes(path).value_or(std::string()); }

} // namespace tarvex::testing
