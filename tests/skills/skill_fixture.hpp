#pragma once
// A private temporary folder per test for skill-store fixtures.

#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/files.hpp"

namespace tarvex::skills::testing {

class SkillFolderTest : public ::testing::Test {
protected:
    SkillFolderTest()
    {
        static std::atomic<unsigned> counter{0};
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-skills-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    ~SkillFolderTest() override
    {
        std::error_code ignored;
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(directory, ignored);
    }
    static void write(std::filesystem::path const& path, std::string_view bytes)
    {
        tarvex::testing::write_file(path, bytes);
    }

    std::filesystem::path directory;
};

} // namespace tarvex::skills::testing
