#pragma once
// A private temporary folder per test for skill-store fixtures.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/files.hpp"
#include "../support/time_net.hpp"
#include "skills/procedural/skill_metadata.hpp"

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
    // A skill folder as an import or an install leaves it: its SKILL.md and the metadata file that
    // records `recorded_ms` as the time the program wrote the copy.
    static void write_recorded(std::filesystem::path const& folder, std::string_view skill_md, std::int64_t recorded_ms)
    {
        write(folder / "SKILL.md", skill_md);
        write(folder / std::string(skill_metadata_file_name),
              skill_metadata_text({SkillOrigin::ExternalInstalled, "r", recorded_ms, recorded_ms}));
    }

    std::filesystem::path directory;
};

} // namespace tarvex::skills::testing
