// A memory edit on a full disk: the database's verdict survives the store and the command frame,
// so the answer is the storage code and the log holds the cause beside the incident id.

#include "core/fault.hpp"
#include "memory/commands/memory_command_frame.hpp"
#include "memory/memory_writes.hpp"
#include "memory_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::memory::testing {
namespace {

class MemoryFullDiskTest : public MemoryTest {};

TEST_F(MemoryFullDiskTest, AnEditOnAFullDiskAnswersTheStorageCodeWithItsCauseLogged)
{
    seed({.id = "e1", .content = "tea", .status = "pending"});
    // The database may not grow: the longer text needs new pages, so the edit meets SQLITE_FULL
    // through the store's real write path, as on a full disk.
    exec("VACUUM"); // no free pages left to take
    exec("PRAGMA max_page_count = " + std::to_string(integer("PRAGMA page_count")));
    std::string longer;
    for (int i = 0; i < 9000; ++i)
        longer += "记";
    auto updated = run(runtime, update_memory_entry(*core, "__local__", "default",
                                                    {.id = "e1", .content = longer, .expected_revision = 1}));
    exec("PRAGMA max_page_count = 1073741823");
    ASSERT_FALSE(updated);
    EXPECT_TRUE(is_storage_full(updated.error())) << format_app_error_debug(updated.error());

    tarvex::testing::CaptureLog capture;
    auto fault = commands::memory_fault(std::move(updated).error(), "memory.entry.update");
    EXPECT_EQ(desktop_error_code_text(fault.code), "TVX-STORAGE-4103");
    auto events = capture.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].fields.at("incident_id"), fault.incident_id);
    EXPECT_EQ(events[0].fields.at("operation"), "memory.entry.update");
    auto const& cause = events[0].fields.at("cause");
    EXPECT_NE(cause.find("code: 13"), std::string::npos) << cause;
    EXPECT_NE(cause.find("full"), std::string::npos) << cause;

    // Nothing written before is lost.
    EXPECT_EQ(entry("e1").content, "tea");
    EXPECT_EQ(entry("e1").revision, 1);
}

} // namespace
} // namespace tarvex::memory::testing
