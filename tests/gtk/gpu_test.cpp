// Which machines have a GPU the window can draw with, read off a made-up device folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/gtk/gpu.hpp"
#include "support/files.hpp"

namespace tarvex::gtk {
namespace {

namespace fs = std::filesystem;

class DeviceFolder {
public:
    DeviceFolder() : root_(fs::temp_directory_path() / ("tarvex-dev-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
    {
        fs::create_directories(root_ / "dri");
    }
    ~DeviceFolder() { fs::remove_all(root_); }
    void add(std::string const& name, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        testing::write_file(root_ / name, "");
        fs::permissions(root_ / name, mode);
    }
    [[nodiscard]] fs::path const& path() const { return root_; }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(Gpu, AGpuIsARenderNodeOrTheNvidiaControlDeviceThatOpens)
{
    struct Case {
        char const* what;
        std::vector<std::string> devices;
        bool usable;
    };
    Case const cases[] = {
        {"no devices", {}, false},
        {"a render node", {"dri/renderD128"}, true},
        {"a display controller alone (no render node)", {"dri/card0"}, false},
        {"the NVIDIA driver's control device", {"nvidiactl"}, true},
        {"a second render node beside a card", {"dri/card0", "dri/renderD129"}, true},
    };
    for (auto const& c : cases) {
        DeviceFolder dev;
        for (auto const& device : c.devices)
            dev.add(device);
        EXPECT_EQ(gpu_usable(dev.path()), c.usable) << c.what;
    }
    DeviceFolder missing_dri;
    fs::remove(missing_dri.path() / "dri");
    EXPECT_FALSE(gpu_usable(missing_dri.path())) << "no dri folder";
}

TEST(Gpu, ARenderNodeThisUserCannotOpenIsNone)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens every device";
    DeviceFolder dev;
    dev.add("dri/renderD128", fs::perms::none);
    EXPECT_FALSE(gpu_usable(dev.path()));
}

TEST(Gpu, GlIsTurnedOffOnlyWithoutAGpuAndWhereTheUserChoseNothing)
{
    DeviceFolder with_gpu;
    with_gpu.add("dri/renderD128");
    DeviceFolder without_gpu;

    ::unsetenv("GDK_GL");
    EXPECT_FALSE(draw_without_gl_where_no_gpu(with_gpu.path()));
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);

    ::setenv("GDK_GL", "always", 1);
    EXPECT_FALSE(draw_without_gl_where_no_gpu(without_gpu.path()));
    EXPECT_STREQ(std::getenv("GDK_GL"), "always");

    ::unsetenv("GDK_GL");
    EXPECT_TRUE(draw_without_gl_where_no_gpu(without_gpu.path()));
    EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
}

} // namespace
} // namespace tarvex::gtk
