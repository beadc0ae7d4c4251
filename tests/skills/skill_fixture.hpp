#pragma once
// A private temporary folder per test for skill-store fixtures.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/files.hpp"
#include "../support/time_net.hpp"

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
    // Writes the file until its last change stands after that of `earlier`: two writes within
    // one tick of the file system's clock carry the same time.
    static void write_after(std::filesystem::path const& path, std::string_view bytes, std::filesystem::path const& earlier)
    {
        auto const changed = [](std::filesystem::path const& file) {
            struct stat info {};
            ::stat(file.c_str(), &info);
            return std::pair{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
        };
        auto const net = std::chrono::steady_clock::now() + test::time_net(std::chrono::seconds(10));
        do
            write(path, bytes);
        while (changed(path) <= changed(earlier) && std::chrono::steady_clock::now() < net);
        ASSERT_GT(changed(path), changed(earlier));
    }

    std::filesystem::path directory;
};

} // namespace tarvex::skills::testing
