// The forbidden-identifier scan: whole words with Unicode boundaries, comments and strings
// included, in table order.

#include <gtest/gtest.h>

#include "scripts/script_sandbox.hpp"

namespace tarvex::testing {
namespace {

TEST(ForbiddenIdentifiersTest, FindsWholeWordsInTableOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        std::string_view source;
        List expected;
    };
    Case const cases[] = {
        {"// eval\nfunction compute(){}", {"eval"}},
        {"function compute(x){return x.fs}", {"fs"}},
        {"function compute(){return 'the net'}", {"net"}},
        {"fsync(); processing; new Workers(); child_process", {"child_process"}},
        {"éfs fs_x xfs", {}},
        {"fs.read(); eval(x)", {"eval", "fs"}},
        {"WebAssembly globalThis import require Function process Worker", {"Function", "globalThis", "import", "require", "process", "Worker", "WebAssembly"}},
        {"Eval EVAL evaluate", {}},
        {"中fs中", {}},
        {"(fs)", {"fs"}},
        // Word characters of every script join a word; marks join the letter before them.
        {"fs\u0301 \u0661fs fs\uFF10 _eval", {}},
        {"\u3000eval\u3000 fs。", {"eval", "fs"}},
        {"evalfs fs", {"fs"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(scripts::find_forbidden_identifiers(c.source), c.expected) << c.source;
    EXPECT_EQ(scripts::forbidden_identifiers_message({"eval", "fs"}), R"(脚本含禁用标识符: ["eval", "fs"])");
}

} // namespace
} // namespace tarvex::testing
