#include <gtest/gtest.h>

#include "app/startup/startup_dialogs.hpp"

namespace tarvex::app {
namespace {

TEST(StartupDialogTest, ReferenceNumberIsTheFirstTwelveHexDigitsInCapitals)
{
    EXPECT_EQ(incident_reference_number("0f3c2a9e-7b41-4c8d-9e21-5a6b7c8d9e0f"), "0F3C2A9E7B41");
    EXPECT_EQ(incident_reference_number("ab-cd"), "ABCD");
}

} // namespace
} // namespace tarvex::app
