// The payload redactor's strategies, their mapping and the restore of an answer.

#include <gtest/gtest.h>

#include "bug_report/payload_redactor.hpp"
#include "core/json.hpp"

namespace tarvex::bug_report {
namespace {

using nlohmann::json;

RedactedPayload redact(json const& value, std::vector<FieldRedactionRule> rules)
{
    return DefaultRedactor{}.redact_payload(value, {"test", std::move(rules)});
}

TEST(PayloadRedactor, StrategiesAndTheirRoundTrips)
{
    json const payload = {{"name", "alice"}, {"city", "北京市"}, {"user", {{"id", "u-1"}, {"age", 100}}},
                          {"note", "n"},     {"free", "keep"},  {"list", json::array({1})}};
    auto redacted = redact(payload, {{"name", HashStrategy{}},
                                     {"city", MaskStrategy{"*", 1, 1}},
                                     {"user.id", PseudonymizeStrategy{"A"}},
                                     {"note", PseudonymizeStrategy{"B"}},
                                     {"user.age", NumericPerturbStrategy{0.1}},
                                     {"list", RemoveStrategy{}},
                                     {"a.b.c", RemoveStrategy{}},
                                     {"missing", HashStrategy{}}});
    auto const& value = redacted.value;
    auto hash = value.at("name").get<std::string>();
    EXPECT_TRUE(hash.starts_with("HASH_"));
    EXPECT_EQ(hash.size(), 5u + 16u);
    EXPECT_EQ(value.at("city"), "北*市");
    EXPECT_EQ(value.at("user").at("id"), "__TVXT_A_001__");
    EXPECT_EQ(value.at("note"), "__TVXT_B_002__");
    auto age = value.at("user").at("age");
    ASSERT_TRUE(age.is_number());
    EXPECT_GE(age.get<double>(), 90.0);
    EXPECT_LE(age.get<double>(), 110.0);
    EXPECT_EQ(value.at("list"), json::array({1})); // an array is left alone
    EXPECT_EQ(value.at("free"), "keep");
    EXPECT_EQ(redacted.fields_redacted, 5u);
    EXPECT_EQ(redacted.strategy_counts.at("pseudonymize"), 2u);
    EXPECT_EQ(redacted.strategy_counts.at("remove"), 0u);
    EXPECT_EQ(redacted.strategy_counts.at("hash"), 1u);

    // The answer names the replacements; restore gives the texts back, names and numbers untouched.
    json const answer = {{"summary", hash + " lives in 北*市 as __TVXT_A_001__"},
                         {"__TVXT_A_001__", 100},
                         {"n", age}};
    auto restored = DefaultRedactor{}.restore_payload(answer, redacted.mapping);
    EXPECT_EQ(restored.at("summary"), "alice lives in 北京市 as u-1");
    EXPECT_TRUE(restored.contains("__TVXT_A_001__"));
    EXPECT_EQ(restored.at("n"), age); // a perturbed number is not restored

    // Hashes agree within the process; a new call numbers pseudonyms from 001 again.
    auto again = redact(payload, {{"name", HashStrategy{}}, {"note", PseudonymizeStrategy{"B"}}});
    EXPECT_EQ(again.value.at("name"), hash);
    EXPECT_EQ(again.value.at("note"), "__TVXT_B_001__");
}

TEST(PayloadRedactor, RemovedValuesAreNeverWrittenBackIntoOtherMarkers)
{
    auto redacted = redact({{"a", "first secret"}, {"b", "second secret"}},
                           {{"a", RemoveStrategy{}}, {"b", RemoveStrategy{}}});
    EXPECT_EQ(redacted.value.at("a"), "[REDACTED]");
    EXPECT_EQ(redacted.value.at("b"), "[REDACTED]");
    EXPECT_TRUE(redacted.mapping.empty());
    auto restored = DefaultRedactor{}.restore_payload({{"x", "[REDACTED] and [REDACTED]"}}, redacted.mapping);
    EXPECT_EQ(restored.at("x"), "[REDACTED] and [REDACTED]");
}

TEST(PayloadRedactor, MaskEdgesNumbersAndTheLongestReplacementFirst)
{
    auto short_mask = redact({{"a", "abcd"}, {"b", ""}}, {{"a", MaskStrategy{"#", 2, 2}}, {"b", MaskStrategy{"#", 0, 0}}});
    EXPECT_EQ(short_mask.value.at("a"), "####");
    EXPECT_EQ(short_mask.value.at("b"), "");

    auto numbers = redact({{"h", 42}, {"p", 0.1}, {"z", 7}, {"s", "x1"}},
                          {{"h", HashStrategy{}}, {"p", NumericPerturbStrategy{0}}, {"z", MaskStrategy{"9", 0, 0}},
                           {"s", NumericPerturbStrategy{0.5}}});
    EXPECT_TRUE(numbers.value.at("h").is_string());
    EXPECT_EQ(numbers.value.at("p"), 0.1);
    EXPECT_EQ(numbers.value.at("z"), 9.0); // a mask that reads as a number stays a number
    EXPECT_EQ(numbers.value.at("s"), "x1");

    RedactionMapping const mapping = {{"__X__", "short"}, {"__X__1__", "long"}};
    auto restored = DefaultRedactor{}.restore_payload(json("a __X__1__ b __X__"), mapping);
    EXPECT_EQ(restored, "a long b short");

    EXPECT_EQ(shortest_fixed_text(42), "42");
    EXPECT_EQ(shortest_fixed_text(0.1), "0.1");
    EXPECT_EQ(shortest_fixed_text(1e21), "1000000000000000000000");
}

TEST(PayloadRedactor, SipHashMatchesTheReferenceVectors)
{
    // SipHash-1-3 of the empty text, of bytes 0..7 and of bytes 0..14 under the key 00 01 .. 0f.
    std::uint64_t const k0 = 0x0706050403020100ULL;
    std::uint64_t const k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
    std::string bytes;
    for (char c = 0; c < 15; ++c)
        bytes += c;
    EXPECT_EQ(siphash13(k0, k1, bytes.substr(0, 8)), 0x369095118d299a8eULL);
    EXPECT_EQ(siphash13(k0, k1, bytes), 0xd320d86d2a519956ULL);
}

} // namespace
} // namespace tarvex::bug_report
