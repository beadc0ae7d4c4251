// The outcome read from a tool's output: loose status texts, status objects, the three lists,
// and the record of a failed handler.

#include <gtest/gtest.h>

#include "tools/registry/tool_outcome.hpp"

namespace tarvex::tools {
namespace {

using json = nlohmann::json;

TEST(ToolOutcome, ExecutionStatusTexts)
{
    struct Case {
        // Held as json and not as a string, so that a row can also carry an object, a number or a
        // boolean.
        json value;
        ToolExecutionStatus expected;
    };
    Case const cases[] = {
        {" \u3000Timed Out\t", ToolExecutionStatus::TimedOut},
        {"TIMED-OUT", ToolExecutionStatus::TimedOut},
        {"timed  out", ToolExecutionStatus::Succeeded}, // two spaces match nothing
        {"PARTIALLY-SUCCEEDED", ToolExecutionStatus::Partial},
        {"WAITING FOR APPROVAL", ToolExecutionStatus::Blocked},
        {"canceled", ToolExecutionStatus::Cancelled},
        {"No-Op", ToolExecutionStatus::Skipped},
        {"failure", ToolExecutionStatus::Failed},
        {"", ToolExecutionStatus::Succeeded},
        {"échec", ToolExecutionStatus::Succeeded},
        {json{{"status", "failed"}}, ToolExecutionStatus::Failed},
        {json{{"state", "failed"}}, ToolExecutionStatus::Succeeded},
        {json{{"status", 3}}, ToolExecutionStatus::Succeeded},
        {2, ToolExecutionStatus::Succeeded},
        {true, ToolExecutionStatus::Succeeded},
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_tool_outcome(json{{"execution_status", c.value}}).execution_status, c.expected)
            << c.value.dump();
}

// The capability words are matched against a vocabulary of their own, with the same indifference
// to case and hyphens. An unknown word falls back to Available, the mildest reading, just as an
// unknown execution text falls back to Succeeded.
TEST(ToolOutcome, CapabilityStatusTextsAreReadApart)
{
    struct Case {
        json value;
        ToolCapabilityStatus expected;
    };
    Case const cases[] = {
        {"Permission-Denied", ToolCapabilityStatus::Unauthorized},
        {"approval required", ToolCapabilityStatus::RequiresApproval},
        {"partial", ToolCapabilityStatus::Degraded},
        {"missing", ToolCapabilityStatus::Unavailable},
        {"not-supported", ToolCapabilityStatus::Unsupported},
        {json{{"status", "enabled"}}, ToolCapabilityStatus::Available},
        {"whatever", ToolCapabilityStatus::Available},
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_tool_outcome(json{{"capability_status", c.value}}).capability_status, c.expected)
            << c.value.dump();
    // "partial" is partial work but a degraded capability; a top-level "status" is not read.
    auto both = normalize_tool_outcome(json{{"execution_status", "partial"}, {"capability_status", "partial"}});
    EXPECT_EQ(both.execution_status, ToolExecutionStatus::Partial);
    EXPECT_EQ(both.capability_status, ToolCapabilityStatus::Degraded);
    EXPECT_EQ(normalize_tool_outcome(json{{"status", "failed"}}).execution_status, ToolExecutionStatus::Succeeded);
}

TEST(ToolOutcome, ListsAndNonObjectOutputs)
{
    // The size and the last element, index 499 holding 499, show together that a long list is
    // neither cut short nor reordered.
    json many = json::array();
    for (int i = 0; i < 500; ++i)
        many.push_back(i);
    // A lone object in place of a list becomes a list of one element, null becomes an empty list,
    // and an array is taken element by element.
    auto outcome = normalize_tool_outcome(json{{"evidence", {{"url", "x"}}}, {"artifacts", nullptr}, {"limitations", many}});
    EXPECT_EQ(outcome.evidence, (std::vector<json>{{{"url", "x"}}}));
    EXPECT_TRUE(outcome.artifacts.empty());
    ASSERT_EQ(outcome.limitations.size(), 500u);
    EXPECT_EQ(outcome.limitations[499], 499);
    EXPECT_EQ(read_outcome_list(json{{"evidence", "one"}}, "evidence"), (std::vector<json>{"one"}));

    // Output that is not an object has no fields to read, so it must equal a default outcome. An
    // array is no exception: its elements are not taken for evidence.
    for (auto const& output : {json("text"), json::array({1}), json(nullptr)})
        EXPECT_EQ(normalize_tool_outcome(output), ToolExecutionOutcome{}) << output.dump();
}

TEST(ToolOutcome, SucceededRecordKeepsSuccessApartFromTheStatus)
{
    // `success` says that the handler returned a value, while the outcome repeats what that value
    // reports about itself. A handler that answers {"execution_status": "failed"} therefore gives
    // success == true next to a Failed status, and callers have to look at both.
    auto result = succeeded_tool_result("t", "c", json{{"execution_status", "failed"}}, 1999);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.duration_ms, 1999u);
    EXPECT_EQ(result.outcome.execution_status, ToolExecutionStatus::Failed);

    // Here the handler itself failed, so the error text takes the place of the output, and the
    // outcome comes from handler_error_outcome instead of being read from the output.
    auto failed = failed_tool_result("t", "c", "T", 3);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.output, (json{{"error", "T"}}));
    EXPECT_EQ(failed.outcome, handler_error_outcome("T"));
    EXPECT_EQ(execution_status_text(ToolExecutionStatus::TimedOut), "timed_out");
    EXPECT_EQ(capability_status_text(ToolCapabilityStatus::RequiresApproval), "requires_approval");
}

} // namespace
} // namespace tarvex::tools
