#pragma once
// A small file system of the test's own: a tmpfs in a mount namespace that only the calling
// thread, the threads and children it starts afterwards see, which fill() fills to the last byte.
// Threads started before it still see the folder beneath, so a fixture makes it before its runtime.
// It needs CAP_SYS_ADMIN and fails the test without it; in a chroot (the root no mount point) none
// can be made, and skipped() says why.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

namespace tarvex::testing {

class PrivateTmpfs {
public:
    PrivateTmpfs(std::filesystem::path mount_point, std::string const& size) : mount_point_(std::move(mount_point))
    {
        if (::unshare(CLONE_NEWNS) != 0) {
            ADD_FAILURE() << "a private tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
            return;
        }
        // Unless the root's propagation is private, the tmpfs would show in every namespace that
        // shares the mount; in a chroot it cannot be made so.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            if (errno == EINVAL)
                skipped_ = "the root is not a mount point (a chroot): no private tmpfs can be made";
            else
                ADD_FAILURE() << "a private tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
            return;
        }
        auto const options = "size=" + size + ",mode=0700";
        if (::mount("tarvex-full-disk", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "a private tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateTmpfs()
    {
        if (mounted_)
            ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(PrivateTmpfs const&) = delete;
    PrivateTmpfs& operator=(PrivateTmpfs const&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] std::string const& skipped() const { return skipped_; }

    // Writes zeros until the file system refuses another byte; empty files and folders still fit.
    void fill() const
    {
        std::ofstream filler(mount_point_ / "filler", std::ios::binary);
        std::string const block(1 << 16, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
        filler.close();
        std::ofstream tail(mount_point_ / "filler-tail", std::ios::binary);
        while (tail.put('\0'))
            tail.flush();
    }
    void free_space() const
    {
        std::filesystem::remove(mount_point_ / "filler");
        std::filesystem::remove(mount_point_ / "filler-tail");
    }

private:
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string skipped_;
};

} // namespace tarvex::testing
