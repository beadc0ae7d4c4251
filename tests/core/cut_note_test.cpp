// The note a cut text ends with: written once, found again at the end of what a later cut sees,
// also inside the JSON text of a value that holds the cut text, and nowhere else: a note a long
// text quotes before its end is that text's own words.

#include <gtest/gtest.h>

#include "core/cut_note.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"

namespace tarvex::testing {
namespace {

TEST(CutNote, ANoteIsFoundWhereItWasWrittenAndReadsAsItWasWritten)
{
    TextCut const known{1200, 90'000, 0, "read fewer rows"};
    TextCut const not_read{4'000'000, std::nullopt, 4'194'304, "convert a smaller document"};
    struct Case {
        char const* name;
        std::string text;
        std::optional<std::size_t> at; // none: no note
        TextCut const* cut;
    };
    auto const head = std::string(50, 'a') + "\xE2\x80\x9C" + std::string(cut_note_start.substr(0, 5));
    // A result of megabytes, as a tool gives one, that quotes an earlier cut's note.
    auto const long_text = std::string(3 << 20, 'r');
    auto const quoted = " as the log said: " + cut_note(known) + " and on";
    auto const json_text = [](nlohmann::json const& value) { return write_json_text(value); };
    Case const cases[] = {
        {"a whole size", head + cut_note(known), head.size(), &known},
        {"more was not read", head + cut_note(not_read), head.size(), &not_read},
        {"inside a value written as JSON, after an escaped line feed",
         json_text({{"text", "x\n" + cut_note(not_read)}, {"truncated", true}}), 12, &not_read},
        {"inside JSON followed by a member holding \u201c and \u2014",
         json_text({{"a", "x" + cut_note(not_read)}, {"b", "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94 \xE2\x80\xA6"}}), 7,
         &not_read},
        {"the last of two", cut_note(known) + " then " + cut_note(not_read), cut_note(known).size() + 6, &not_read},
        {"at the end of a long text", long_text + cut_note(known), long_text.size(), &known},
        {"quoted at the start of a long text", cut_note(known) + long_text, std::nullopt, nullptr},
        {"quoted in the middle of a long text", long_text + quoted + long_text, std::nullopt, nullptr},
        {"quoted near the end of a text", long_text + quoted, std::nullopt, nullptr},
        {"a line after it", long_text + cut_note(known) + "\n", std::nullopt, nullptr},
        {"a quote after it in a text that is no JSON", long_text + cut_note(known) + "\" he said}", std::nullopt,
         nullptr},
        {"quoted by a JSON string followed by more members",
         json_text({{"a", cut_note(known)}, {"b", std::string(300, 'b')}}), std::nullopt, nullptr},
        {"quoted in the middle of a JSON string", json_text({{"a", "x" + quoted}}), std::nullopt, nullptr},
        {"none", head, std::nullopt, nullptr},
        {"an opening without its counts", head + std::string(cut_note_start) + "many bytes]", std::nullopt, nullptr},
        {"a note that never ends", head + cut_note(known).substr(0, 60), std::nullopt, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_cut_note(c.text);
        EXPECT_EQ(found.has_value(), c.at.has_value());
        if (!found || !c.at)
            continue;
        EXPECT_EQ(found->at, *c.at);
        EXPECT_EQ(found->cut.shown, c.cut->shown);
        EXPECT_EQ(found->cut.whole, c.cut->whole);
        EXPECT_EQ(found->cut.read, c.cut->read);
        EXPECT_EQ(found->cut.step, c.cut->step);
    }
    EXPECT_EQ(cut_note(known), "\xE2\x80\xA6[truncated: the first 1200 of 90000 bytes are shown; read fewer rows]");
    EXPECT_EQ(cut_note(not_read), "\xE2\x80\xA6[truncated: the first 4000000 bytes are shown; the text ran past 4194304 "
                                  "bytes and the rest was not read; convert a smaller document]");
}

} // namespace
} // namespace tarvex::testing
