#include <gtest/gtest.h>

#include "core/log.hpp"

namespace tarvex::log {
namespace {

TEST(LogFilterTest, Directives)
{
    Filter defaults;
    EXPECT_TRUE(defaults.enabled(Level::Info, "tarvex"));
    EXPECT_FALSE(defaults.enabled(Level::Debug, "tarvex"));

    auto filter = Filter::parse("warn,tarvex::config=debug,tarvex::config::store=off");
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->enabled(Level::Info, "tarvex"));
    EXPECT_TRUE(filter->enabled(Level::Debug, "tarvex::config"));
    EXPECT_TRUE(filter->enabled(Level::Debug, "tarvex::config::x"));
    EXPECT_FALSE(filter->enabled(Level::Debug, "tarvex::configure"));
    EXPECT_FALSE(filter->enabled(Level::Error, "tarvex::config::store"));

    EXPECT_FALSE(Filter::parse("tarvex=loud"));
    EXPECT_FALSE(Filter::parse(""));
}

} // namespace
} // namespace tarvex::log
