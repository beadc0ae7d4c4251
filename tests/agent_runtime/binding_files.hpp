#pragma once
// Files the binding tests lay out: a text file with its folders.

#include <filesystem>
#include <fstream>
#include <string>

namespace tarvex::agent_runtime::test {

inline void write(std::filesystem::path const& file, std::string const& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace tarvex::agent_runtime::test
