// Promotion offers after runs: thresholds, the shape window, the pause after a decision.

#include <gtest/gtest.h>

#include "rule/promotion.hpp"
#include "core/json_value.hpp"
#include "rule/user_node_fixture.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text must be a valid RFC 3339 time, because the parsed value is dereferenced without a
// check.
UtcTime at(std::string_view text) { return *parse_rfc3339_utc(text); }

TEST(OutputShapeTest, ShapesFollowKeysAndKindsNotValues)
{
    // An array is described by its first element, so the 7 after the object leaves no trace in the
    // shape. Whole numbers and fractions are different kinds: 3 becomes i64 and 1.5 becomes f64.
    EXPECT_EQ(rule::infer_value_schema(json::parse(R"({"total": 3, "items": [{"name": "a", "price": 1.5}, 7], "note": null})")),
              json::parse(R"({"items":[{"name":"string","price":"f64"}],"note":"null","total":"i64"})"));
    auto hash = [](char const* text) { return rule::compute_output_schema_hash(json::parse(text)); };
    EXPECT_NE(hash(R"({"a":1})"), hash(R"({"a":2.5})"));
    // The second element "x" is ignored for the same reason, so both arrays have the shape of a
    // list of whole numbers.
    EXPECT_EQ(hash(R"({"a":[1,"x"]})"), hash(R"({"a":[2]})"));
    EXPECT_EQ(hash(R"({"a":1,"b":true})"), hash(R"({"b":false,"a":9})"));
    EXPECT_EQ(hash("{}").size(), 64u);
}

// Works on one node, n1. Runs feed its counter and its list of recent shape hashes, and decide
// turns the verdict drawn from that row into a short text that a table of cases can compare.
class PromotionTest : public UserNodeTest {
protected:
    // The base comes first, because saving the node needs its database.
    void SetUp() override
    {
        UserNodeTest::SetUp();
        ASSERT_EQ(text_of(save(script("n1"))), "");
    }
    // The default time is fixed, so the cases about the pause can be reckoned from it without the
    // real clock. The decision is made on a read connection.
    std::string decide(UtcTime now = at("2026-05-23T03:00:00+00:00"))
    {
        auto decided = run(runtime, engine->read<rule::PromotionOutcome>([now](storage::Connection& c) {
            return rule::decide_maturity_promotion(c, "n1", now);
        }));
        if (!decided)
            return format_app_error(decided.error());
        if (std::holds_alternative<rule::NotEligible>(*decided))
            return "not eligible";
        if (std::holds_alternative<rule::PromotionBlocked>(*decided))
            return "blocked";
        // With the other two outcomes handled above, the variant holds an offer here; std::get
        // would throw otherwise.
        auto const& offer = std::get<rule::PromotionOffer>(*decided);
        // std::to_string writes six decimals, so a stability of 1 arrives as "1.000000" and is cut
        // to "1.0".
        return "offer " + std::to_string(offer.execution_count) + " " + std::to_string(offer.stability).substr(0, 3);
    }
    // One counted run with an output of the given shape.
    void runs(std::vector<char const*> outputs)
    {
        // The outputs are evaluated one after another, so their order in the list is their order
        // in the shape window.
        for (auto output : outputs) {
            auto counted = run(runtime, rule::evaluate_maturity_promotion(*engine, "n1", json::parse(output)));
            ASSERT_TRUE(counted) << format_app_error(counted.error());
        }
    }
};

TEST_F(PromotionTest, ALibraryCandidateQualifiesOnceItsLastShapesAgree)
{
    ASSERT_TRUE(exec("UPDATE user_nodes SET scope = 'library-candidate'"));
    runs({R"({"a":1})", R"({"a":2})"});
    // Two runs agree in shape, but two are too few for a library candidate.
    EXPECT_EQ(decide(), "not eligible");
    runs({R"({"a":1,"b":2})"});
    EXPECT_EQ(decide(), "not eligible"); // the third shape differs
    runs({R"({"a":5,"b":2})", R"({"a":0,"b":0})"});
    // The five shapes are now a, a, ab, ab, ab. A stability of 1.0 can only come from the latest
    // ones, since the whole list still holds two shapes.
    EXPECT_EQ(decide(), "offer 5 1.0");
    // After the sixth run the list holds runs 2 to 6.
    runs({R"({"a":0,"b":0})"});
    auto const hashes = json::parse(texts("SELECT recent_schema_hashes FROM user_nodes").front());
    // Runs 1 and 2 have the same shape and so the same hash; it is the size of 5 after six runs
    // that shows the oldest entry was dropped.
    ASSERT_EQ(hashes.size(), 5u);
    EXPECT_EQ(hashes.front(), rule::compute_output_schema_hash(json::parse(R"({"a":2})")));
    // A failed run is only counted.
    auto counted = run(runtime, rule::evaluate_maturity_promotion(*engine, "n1", std::nullopt));
    ASSERT_TRUE(counted);
    EXPECT_EQ(number("SELECT execution_count FROM user_nodes"), 7);
    // A failure neither breaks nor lengthens a series of equal shapes, because it adds no hash.
    EXPECT_EQ(json::parse(texts("SELECT recent_schema_hashes FROM user_nodes").front()), hashes);
}

// The node has four runs of one shape throughout, so the setting alone decides between the
// outcomes.
TEST_F(PromotionTest, ThresholdsComeFromTheSettingsWhenTheyAreWholeNumbers)
{
    ASSERT_TRUE(exec("UPDATE user_nodes SET scope = 'library-candidate'"));
    runs({"1", "1", "1", "1"});
    struct Case {
        // Empty means that the settings table has no such row and the built-in threshold applies.
        std::optional<std::string> setting;
        std::string outcome;
    };
    // 5 is more than the four runs and holds the offer back. "4.0" and " 4" are not plain whole
    // numbers and do not prevent it. With 0 and -1 nothing is offered although four runs exceed
    // both, so such a value does not mean "offer at once".
    Case const cases[] = {
        {std::nullopt, "offer 4 1.0"}, {"+4", "offer 4 1.0"}, {"5", "not eligible"}, {"4.0", "offer 4 1.0"},
        {" 4", "offer 4 1.0"},         {"0", "not eligible"}, {"-1", "not eligible"}, {"2", "offer 4 1.0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setting.value_or("none"));
        // Clears the row of the previous case, so that the next one sees its own setting or none.
        auto cleared = exec("DELETE FROM budget_settings");
        ASSERT_TRUE(cleared) << format_app_error(cleared.error());
        if (c.setting) {
            ASSERT_TRUE(exec("INSERT INTO budget_settings (setting_key, setting_value) VALUES "
                             "('MATURITY_PROMOTION_MIN_RUNS_LC', ?)",
                             {*c.setting}));
        }
        EXPECT_EQ(decide(), c.outcome);
    }
}

TEST_F(PromotionTest, ScopeRecurrenceCooldownAndBlockDecide)
{
    // A single run is enough for a rare node that recurs yearly, as the first case shows.
    runs({"1"});
    struct Case {
        std::string scope;
        std::optional<std::string> recurrence;
        std::optional<std::string> decision;
        std::optional<std::string> offered_at;
        std::string outcome;
    };
    // The cases vary the first row. Without a recurrence, with a quarterly one or in the ad-hoc
    // scope, one run brings no offer. The pause after a declined offer ends at exactly 24 hours:
    // at 23:59 the node still waits.
    Case const cases[] = {
        {"recurring-rare", "yearly", {}, {}, "offer 1 1.0"},
        {"recurring-rare", {}, {}, {}, "not eligible"},
        {"recurring-rare", "quarterly", {}, {}, "not eligible"},
        {"ad-hoc", "yearly", {}, {}, "not eligible"},
        {"recurring-rare", "yearly", "declined", "2026-05-22T03:01:00+00:00", "not eligible"}, // 23:59 ago
        {"recurring-rare", "yearly", "declined", "2026-05-22T03:00:00+00:00", "offer 1 1.0"},  // 24:00 ago
        {"recurring-rare", "yearly", "declined", "2026-05-22 03:01:00", "offer 1 1.0"},        // no offset: ignored
        {"recurring-rare", "yearly", "blocked", {}, "blocked"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scope + " " + c.recurrence.value_or("-") + " " + c.offered_at.value_or("-"));
        // All four columns are written for each case, with NULL for an empty one, so no decision
        // or time is carried over from the case before.
        ASSERT_TRUE(exec("UPDATE user_nodes SET scope = ?, recurrence = ?, promotion_decision = ?, "
                         "last_promotion_offered_at = ?",
                         {c.scope, text_or_null(c.recurrence), text_or_null(c.decision),
                          text_or_null(c.offered_at)}));
        EXPECT_EQ(decide(), c.outcome);
    }
    // Blocked wins over a maturity that could never be offered.
    ASSERT_TRUE(exec("UPDATE user_nodes SET maturity = 'beta', promotion_decision = 'blocked'"));
    EXPECT_EQ(decide(), "blocked");
}

} // namespace
} // namespace tarvex::testing
