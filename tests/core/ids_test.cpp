// The UUID text forms that callers accept for session and lease ids.

#include <gtest/gtest.h>

#include "core/ids.hpp"

namespace tarvex {
namespace {

TEST(ParseUuidText, FourFormsGiveTheCanonicalLowerCaseText)
{
    std::string const canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    std::vector<Case> const cases = {
        {canonical, canonical},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", canonical},
        {"0f8fad5bd9cb469fa16570867728950e", canonical},
        {"{0f8fad5b-d9cb-469f-A165-70867728950e}", canonical},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", canonical},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {" " + canonical, std::nullopt},                                // nothing is trimmed
        {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},          // one digit short
        {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},         // not hexadecimal
        {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},         // hyphen misplaced
        {"{0f8fad5bd9cb469fa16570867728950e}", std::nullopt},           // braces need hyphens
        {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", std::nullopt},    // so does the URN
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
        {"../f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_uuid_text(c.text), c.expected) << c.text;
    auto fresh = new_uuid_v4();
    EXPECT_EQ(parse_uuid_text(fresh), fresh);
}

} // namespace
} // namespace tarvex
