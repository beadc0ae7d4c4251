#pragma once
// The permission bits of a path, for tests of who may read what.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tarvex::testing {

inline unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace tarvex::testing
