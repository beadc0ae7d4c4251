// Reading and writing generative-UI documents: the strict readers from each source, their exact
// messages, and the canonical text.

#include <gtest/gtest.h>

#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/read_tree.hpp"
#include "contracts/generative_ui/patch.hpp"
#include "contracts/generative_ui_test_support.hpp"
#include "core/json.hpp"

namespace tarvex::testing {
namespace {

using genui::UiReadSource;
// Selects the reader and writer that read_as pairs up. Props are not read on their own: they
// depend on the node's type, so they are wrapped in a node first.
enum class Rec { Document, Node, Binding, Action, Props };
// Messages for this source end in " at " and a JSON pointer to the fault, or in a line and column
// when the text itself does not parse.
constexpr auto T = UiReadSource::Text;
// Messages for this source carry no position and call a null "null". The value comes from
// nlohmann::json, so its keys are already sorted and a repeated key is already gone.
constexpr auto P = UiReadSource::Parsed;
// Messages carry no position here either, but a null is called "unit value". Rows given as P show
// the same wording inside props, because a node's props are read as buffered input.
constexpr auto B = UiReadSource::Buffered;

// Reads `input` as `record` from `source` and gives the written form, or the message. Props are
// given as {"kind": props} and read inside a node "n".
std::string read_as(UiReadSource source, Rec record, std::string const& input)
{
    // A copy is needed because a props row is rewritten below into the text of a whole node.
    std::string text = input;
    // The kind and the props are cut out by position. For {"kpi":{}} the first quote-colon pair is
    // at index 5, so the kind is the 3 characters from index 2.
    if (record == Rec::Props) {
        // {"kind":props} as written, so that repeated keys stay in the text.
        auto const colon = input.find("\":");
        auto const kind = input.substr(2, colon - 2);
        // The props start after the colon, and the outer closing brace is dropped. In {"kpi":{}},
        // 10 characters long, that is 10 - 5 - 3 = 2 characters from index 7, giving {}.
        auto const props = input.substr(colon + 2, input.size() - colon - 3);
        // The wrapper has no faults of its own and leaves children out, so a message can only stem
        // from the kind or the props under test. Text positions then start with /props.
        text = R"({"id":"n","type":")" + kind + R"(","props":)" + props + "}";
    }
    genui::UiReadValue tree;
    // nlohmann keeps one entry per key, so rows about repeated keys or about the order of keys as
    // written must use T or B.
    if (source == P) {
        auto parsed = genui::make_ui_read_tree(nlohmann::json::parse(text));
        EXPECT_TRUE(parsed.has_value());
        tree = std::move(*parsed);
    } else {
        // Text and buffered rows build their tree in the same way. Only the source handed to the
        // reader later tells them apart.
        auto made = genui::parse_ui_read_tree(text);
        // Syntax and nesting faults end here, before any record is read, so they come back the
        // same for T and B.
        if (!made)
            return made.error();
        tree = std::move(*made);
    }
    std::string out;
    // The readers return different record types, so both parameters are generic. `write` appends
    // to `out`, captured by reference, and is called only after a successful read; otherwise the
    // reader's message is the result.
    auto finish = [&](auto read, auto write) -> std::string {
        if (!read)
            return read.error();
        write(*read);
        return out;
    };
    switch (record) {
    case Rec::Document:
        return finish(genui::read_ui_document(tree, source), [&](auto const& v) { genui::append_ui_document(out, v); });
    case Rec::Node:
    case Rec::Props: {
        // Written nodes start with {"id" and messages do not, which is how success is told from
        // failure here. For props the text is parsed and dumped again, which sorts the keys:
        // expected props in the rows are in order of name, not in the order the writer uses.
        auto written = finish(genui::read_ui_node(tree, source), [&](auto const& v) { genui::append_ui_node(out, v); });
        if (record == Rec::Props && written.starts_with("{\"id\""))
            return nlohmann::json::parse(written).at("props").dump();
        return written;
    }
    case Rec::Binding:
        return finish(genui::read_data_binding(tree, source), [&](auto const& v) { genui::append_data_binding(out, v); });
    // The action is placed in a fixed action bar node, so the row's source has no influence on how
    // it is read.
    case Rec::Action: {
        // Actions are read inside an action bar's props: buffered input.
        auto node = genui::read_ui_node(
            *genui::parse_ui_read_tree(R"({"id":"n","type":"action_bar","props":{"actions":[)" + text + "]}}"), P);
        // A fault in the action fails the whole node, and its message comes through unchanged.
        if (!node)
            return node.error();
        // The wrapper fixes the kind and holds one action, so both the variant access and index 0
        // are valid once the node has been read.
        genui::append_ui_action(out, std::get<genui::ActionBarProps>(node->component).actions.at(0));
        return out;
    }
    }
    // Each enumerator returns inside the switch; this return only gives the function a result on
    // its formal last path.
    return out;
}

// One reading and its exact outcome. For Props rows the expected text has its keys sorted, while
// the other records are expected in the writer's own order.
struct Row {
    UiReadSource source;
    Rec record;
    std::string input;
    std::string expected; // the written form, or the message
};

// The list follows the order in which the reader names its variants, and names are matched by
// case, so `Grid` is unknown. No position follows, so this text fits P and B rows only.
std::string const all_kinds = "unknown variant `Grid`, expected one of `grid`, `stack`, `tabs`, `text`, `kpi`, `chart`, "
                              "`table`, `filter`, `exception_list`, `summary`, `risk_card`, `comparison`, "
                              "`evidence_viewer`, `document_preview`, `progress`, `timeline`, `step_detail`, "
                              "`approval_card`, `artifact_gallery`, `form`, `input`, `select`, `action_bar`";
// Only the inner part of a node, without braces, so that it can follow an id. Both summary fields
// are required and in written order, so the same text serves as input and as expected output.
std::string const summary = R"("type":"summary","props":{"title":"t","body":"b"})";

// Runs a table of rows. EXPECT_EQ lets the remaining rows run after a failure.
void run_rows(std::vector<Row> const& rows)
{
    // The source is printed as a number because a scoped enum does not convert to an integer by
    // itself; together with the input it identifies the failing row.
    for (auto const& row : rows)
        EXPECT_EQ(read_as(row.source, row.record, row.input), row.expected)
            << "source " << static_cast<int>(row.source) << ": " << row.input;
}

// The order of faults is the contract here: first id and children, then the type, then the props,
// and last the unknown keys. A missing id therefore hides a bad type, and a missing column count
// hides an extra key.
TEST(UiDocumentRead, NodesReadIdAndChildrenFirstThenTheComponentThenUnknownKeys)
{
    // A node has no positional form, so an array is refused outright, unlike the array given for a
    // stack's props in the last row. Props must be present even for a stack, whose fields all have
    // defaults. Absent children mean an empty list, but null children are a fault. The empty id in
    // the last row is accepted, because the identifier pattern belongs to the check and not to the
    // reader.
    run_rows({
        {P, Rec::Node, "[]", "invalid type: sequence, expected struct UiNodeV1"},
        {B, Rec::Node, "null", "invalid type: unit value, expected struct UiNodeV1"},
        {P, Rec::Node, R"({"id":"n","type":"grid"})", "missing field `props`"},
        {P, Rec::Node, R"({"id":"n","type":"stack"})", "missing field `props`"},
        {P, Rec::Node, R"({"id":"n","props":{}})", "missing field `type`"},
        {P, Rec::Node, R"({"id":"n","type":"Grid","props":{}})", all_kinds},
        {P, Rec::Node, R"({"type":"Grid","props":{}})", "missing field `id`"},
        {P, Rec::Node, R"({"id":"n","type":"stack","props":{},"style":1})", "unknown field `style`"},
        // The unknown key named is the first as written from text and buffered input, the first
        // by name from a parsed value.
        {T, Rec::Node, R"({"id":"n","type":"stack","props":{},"zeta":1,"alpha":2})", "unknown field `zeta` at /zeta"},
        {B, Rec::Node, R"({"id":"n","type":"stack","props":{},"zeta":1,"alpha":2})", "unknown field `zeta`"},
        {P, Rec::Node, R"({"id":"n","type":"stack","props":{},"zeta":1,"alpha":2})", "unknown field `alpha`"},
        // Bad props are reported before an unknown key.
        {P, Rec::Node, R"({"id":"n","type":"grid","props":{},"style":1})", "missing field `columns`"},
        {T, Rec::Node, R"({"id":"n","id":"m","type":"stack","props":{}})", "duplicate field `id` at /id"},
        {T, Rec::Node, R"({"id":"n","type":"stack","type":"grid","props":{}})", "duplicate field `type` at /type"},
        {B, Rec::Node, R"({"id":"n","type":"stack","props":{},"props":{}})", "duplicate field `props`"},
        {T, Rec::Node, R"({"id":"n","children":[],"type":"stack","children":[],"props":{}})",
         "duplicate field `children` at /children"},
        {P, Rec::Node, R"({"id":"n","type":"stack","props":{},"children":null})", "invalid type: null, expected a sequence"},
        {B, Rec::Node, R"({"id":"n","type":"stack","props":{},"children":null})",
         "invalid type: unit value, expected a sequence"},
        {T, Rec::Node, R"({"props":{"title":"t","body":"b"},"id":"i","type":"summary"})",
         R"({"id":"i","type":"summary","props":{"title":"t","body":"b"},"children":[]})"},
        // A child's fault comes before its parent's missing id.
        {T, Rec::Node, R"({"children":[{"id":"c","type":"kpi","props":{"label":1}}],"type":"grid"})",
         "invalid type: integer `1`, expected a string at /children/0/props/label"},
        // A failure of "type" comes before one inside "props", whatever their order.
        {T, Rec::Node, R"({"id":"n","props":{"x":1},"type":"nope"})",
         "unknown variant `nope`, expected one of `grid`, `stack`, `tabs`, `text`, `kpi`, `chart`, `table`, `filter`, "
         "`exception_list`, `summary`, `risk_card`, `comparison`, `evidence_viewer`, `document_preview`, `progress`, "
         "`timeline`, `step_detail`, `approval_card`, `artifact_gallery`, `form`, `input`, `select`, `action_bar` at /type"},
        // "type" is buffered input from every source: the map form takes null or an empty object.
        {P, Rec::Node, R"({"id":"n","type":{"summary":null},"props":{"title":"t","body":"b"}})",
         R"({"id":"n","type":"summary","props":{"title":"t","body":"b"},"children":[]})"},
        {T, Rec::Node, R"({"id":"n","type":{"summary":{}},"props":{"title":"t","body":"b"}})",
         R"({"id":"n","type":"summary","props":{"title":"t","body":"b"},"children":[]})"},
        {P, Rec::Node, R"({"id":"n","type":{"grid":null,"stack":null},"props":{}})",
         "invalid value: map, expected map with a single key"},
        {P, Rec::Node, R"({"id":"n","type":{},"props":{}})", "invalid value: map, expected map with a single key"},
        {P, Rec::Node, R"({"id":"n","type":5,"props":{}})", "invalid type: integer `5`, expected string or map"},
        {P, Rec::Node, R"({"id":"n","type":{"stack":1},"props":{}})", "invalid type: integer `1`, expected unit"},
        {P, Rec::Node, R"({"id":"","type":"stack","props":[]})",
         R"({"id":"","type":"stack","props":{"direction":"vertical","gap":"medium"},"children":[]})"},
    });
}

// Both records can be given as an object or as an array in field order. A field with a default may
// be left off the end of the array; a missing required field is reported as a length.
TEST(UiDocumentRead, DocumentsAndBindingsFollowTheCommonRules)
{
    std::string const root = R"({"id":"r",)" + summary + "}";
    // The written node differs from its input just by the empty children list that the reader
    // fills in.
    std::string const written_root = R"({"id":"r",)" + summary + R"(,"children":[]})";
    // An array that is too long gets a different message from each source: P and B report the
    // length 3, each in its own words, and T reports trailing characters at /2, the index of the
    // first extra element. For a fault at the top level of a text the pointer is empty, which is
    // why the message for "null" ends in "at " with nothing after it. In the last binding row the
    // integers are the limits of unsigned and signed 64-bit numbers, which a detour through double
    // would round; -0 is written as 0 and 1.50 as 1.5.
    run_rows({
        {P, Rec::Document, R"({"root":)" + root + "}", R"({"root":)" + written_root + R"(,"bindings":[]})"},
        {P, Rec::Document, "[" + root + "]", R"({"root":)" + written_root + R"(,"bindings":[]})"},
        {P, Rec::Document, R"({"root":)" + root + R"(,"version":1})", "unknown field `version`, expected `root` or `bindings`"},
        {P, Rec::Document, R"({"bindings":[]})", "missing field `root`"},
        {P, Rec::Document, R"({"root":)" + root + R"(,"bindings":null})", "invalid type: null, expected a sequence"},
        {T, Rec::Document, R"({"root":)" + root + R"(,"root":)" + root + "}", "duplicate field `root` at /root"},
        {P, Rec::Document, "[]", "invalid length 0, expected struct UiDocumentV1 with 2 elements"},
        {P, Rec::Document, "[" + root + ",[],1]", "invalid length 3, expected fewer elements in array"},
        {T, Rec::Document, "[" + root + ",[],1]", "trailing characters at /2"},
        {B, Rec::Document, "[" + root + ",[],1]", "invalid length 3, expected 2 elements in sequence"},
        {P, Rec::Document, "\"doc\"", "invalid type: string \"doc\", expected struct UiDocumentV1"},
        {T, Rec::Document, "null", "invalid type: null, expected struct UiDocumentV1 at "},

        {P, Rec::Binding, R"({"id":"b","sensitivity":"public","dataRef":"d"})",
         R"({"id":"b","schema":null,"sensitivity":"public","dataRef":"d"})"},
        {P, Rec::Binding, R"({"id":"b","schema":null,"sensitivity":"public","dataRef":"d"})",
         R"({"id":"b","schema":null,"sensitivity":"public","dataRef":"d"})"},
        {P, Rec::Binding, R"({"id":"b","dataRef":"d"})", "missing field `sensitivity`"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":"public"})", "missing field `dataRef`"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":"internal","dataRef":"d"})",
         "unknown variant `internal`, expected one of `public`, `private`, `restricted`"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":"PUBLIC","dataRef":"d"})",
         "unknown variant `PUBLIC`, expected one of `public`, `private`, `restricted`"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":"public","dataRef":"d","data":1})",
         "unknown field `data`, expected one of `id`, `schema`, `sensitivity`, `dataRef`"},
        {P, Rec::Binding, R"(["b",null,"public"])", "invalid length 3, expected struct DataBindingV1 with 4 elements"},
        {P, Rec::Binding, R"(["b",{"type":"object"},"private","d"])",
         R"({"id":"b","schema":{"type":"object"},"sensitivity":"private","dataRef":"d"})"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":{"restricted":null},"dataRef":"d"})",
         R"({"id":"b","schema":null,"sensitivity":"restricted","dataRef":"d"})"},
        // The empty object stands for the null only in buffered input.
        {P, Rec::Binding, R"({"id":"b","sensitivity":{"public":{}},"dataRef":"d"})",
         "invalid type: map, expected unit variant"},
        {T, Rec::Binding, R"({"id":"b","sensitivity":{"public":{}},"dataRef":"d"})",
         "invalid type: map, expected unit at /sensitivity/public"},
        {B, Rec::Binding, R"({"id":"b","sensitivity":{"public":{}},"dataRef":"d"})",
         R"({"id":"b","schema":null,"sensitivity":"public","dataRef":"d"})"},
        {P, Rec::Binding, R"({"id":"b","sensitivity":null,"dataRef":"d"})", "invalid type: null, expected string or map"},
        {B, Rec::Binding, R"({"id":"b","sensitivity":null,"dataRef":"d"})",
         "invalid type: unit value, expected string or map"},
        {T, Rec::Binding, R"({"id":"b","id":"c","sensitivity":"public","dataRef":"d"})", "duplicate field `id` at /id"},
        {B, Rec::Binding, R"({"id":"b","sensitivity":"public","dataRef":"d","dataRef":"d"})", "duplicate field `dataRef`"},
        // Schemas are free values: written sorted at every depth, numbers kept exact.
        {T, Rec::Binding,
         R"({"id":"b","schema":{"type":"object","properties":{"b":{"maximum":1.50},"a":{"enum":[18446744073709551615,-9223372036854775808,-0]}}},"sensitivity":"public","dataRef":"d"})",
         R"({"id":"b","schema":{"properties":{"a":{"enum":[18446744073709551615,-9223372036854775808,0]},"b":{"maximum":1.5}},"type":"object"},"sensitivity":"public","dataRef":"d"})"},
    });
}

// Object and positional forms differ for optional fields. An absent `change` in an object reads as
// null, but in an array its place must be filled: ["L","1",null] is accepted and ["L","1"] is
// refused. A trailing field with a default, such as `tone`, may be left out in both forms.
TEST(UiDocumentRead, PropsRecordsFollowTheirTablesInObjectAndPositionalForm)
{
    // The length in a message counts defaulted places too. For risk_card ["t","d"] the third place
    // takes the default severity and the fourth is missing, so the message says 3, the same as
    // when "low" is given. Input ["n","l",null] gives 4 in the same way. Integers out of range are
    // invalid values (256 or -1 for a u8), while a number written as a float is an invalid type
    // even when whole: 2e0 is reported as `2.0`. Progress 255 reads successfully, since the limit
    // of 100 belongs to the check. Null is refused for a field with a default and accepted for an
    // optional one.
    run_rows({
        // kpi
        {P, Rec::Props, R"({"kpi":{"label":"L","value":"1"}})", R"({"change":null,"label":"L","tone":"neutral","value":"1"})"},
        {P, Rec::Props, R"({"kpi":{"label":"L","value":42}})", "invalid type: integer `42`, expected a string"},
        {P, Rec::Props, R"({"kpi":{"label":"L","value":"1","tone":"success"}})",
         "unknown variant `success`, expected one of `neutral`, `positive`, `negative`, `warning`"},
        {P, Rec::Props, R"({"kpi":{"label":"L","value":"1","tone":null}})",
         "invalid type: unit value, expected string or map"},
        {P, Rec::Props, R"({"kpi":{"label":"L","value":"1","trend":"up"}})",
         "unknown field `trend`, expected one of `label`, `value`, `change`, `tone`"},
        {P, Rec::Props, R"({"kpi":{"label":"L"}})", "missing field `value`"},
        {P, Rec::Props, R"({"kpi":{}})", "missing field `label`"},
        {P, Rec::Props, R"({"kpi":["L","1",null]})", R"({"change":null,"label":"L","tone":"neutral","value":"1"})"},
        {P, Rec::Props, R"({"kpi":["L","1"]})", "invalid length 2, expected struct KpiProps with 4 elements"},
        {P, Rec::Props, R"({"kpi":["L","1",null,"warning",1]})", "invalid length 5, expected 4 elements in sequence"},
        {T, Rec::Props, R"({"kpi":["L","1",null,"warning",1]})",
         "invalid length 5, expected 4 elements in sequence at /props"},
        // progress
        {P, Rec::Props, R"({"progress":{"label":"L","value":255}})", R"({"detail":null,"label":"L","value":255})"},
        {P, Rec::Props, R"({"progress":{"label":"L","value":256}})", "invalid value: integer `256`, expected u8"},
        {P, Rec::Props, R"({"progress":{"label":"L","value":-1}})", "invalid value: integer `-1`, expected u8"},
        {P, Rec::Props, R"({"progress":{"label":"L","value":50.5}})", "invalid type: floating point `50.5`, expected u8"},
        {P, Rec::Props, R"({"progress":{"label":"L","value":"50"}})", "invalid type: string \"50\", expected u8"},
        {P, Rec::Props, R"({"progress":{"label":"L"}})", "missing field `value`"},
        {P, Rec::Props, R"({"progress":["L",40,null]})", R"({"detail":null,"label":"L","value":40})"},
        {P, Rec::Props, R"({"progress":["L",40]})", "invalid length 2, expected struct ProgressProps with 3 elements"},
        // grid, stack, tabs, text, summary
        {T, Rec::Props, R"({"grid":{"columns":2.0}})", "invalid type: floating point `2.0`, expected u8 at /props/columns"},
        {T, Rec::Props, R"({"grid":{"columns":2e0}})", "invalid type: floating point `2.0`, expected u8 at /props/columns"},
        {P, Rec::Props, R"({"grid":{"columns":"2"}})", "invalid type: string \"2\", expected u8"},
        {P, Rec::Props, R"({"grid":{"columns":null}})", "invalid type: unit value, expected u8"},
        {P, Rec::Props, R"({"grid":{"gap":"small"}})", "missing field `columns`"},
        {P, Rec::Props, R"({"grid":{"columns":3,"rows":1}})", "unknown field `rows`, expected `columns` or `gap`"},
        {P, Rec::Props, R"({"grid":[3]})", R"({"columns":3,"gap":"medium"})"},
        {P, Rec::Props, R"({"grid":[]})", "invalid length 0, expected struct GridProps with 2 elements"},
        {P, Rec::Props, R"({"grid":[3,"small",1]})", "invalid length 3, expected 2 elements in sequence"},
        {P, Rec::Props, R"({"grid":{"columns":3,"gap":{"large":{}}}})", R"({"columns":3,"gap":"large"})"},
        {P, Rec::Props, R"({"grid":{"columns":3,"gap":{"large":{},"small":{}}}})",
         "invalid value: map, expected map with a single key"},
        {P, Rec::Props, R"({"stack":[]})", R"({"direction":"vertical","gap":"medium"})"},
        {P, Rec::Props, R"({"stack":{"direction":"horizontal","gap":null}})", "invalid type: unit value, expected string or map"},
        {P, Rec::Props, R"({"stack":{"gap":"Large"}})", "unknown variant `Large`, expected one of `small`, `medium`, `large`"},
        {P, Rec::Props, R"({"stack":{"direction":"up"}})", "unknown variant `up`, expected `vertical` or `horizontal`"},
        {P, Rec::Props, R"({"stack":"x"})", "invalid type: string \"x\", expected struct StackProps"},
        {P, Rec::Props, R"({"tabs":{"labels":["A"]}})", R"({"defaultIndex":0,"labels":["A"]})"},
        {P, Rec::Props, R"({"tabs":{"labels":["A"],"defaultIndex":-1}})", "invalid value: integer `-1`, expected u64"},
        {P, Rec::Props, R"({"tabs":{"labels":["A",1]}})", "invalid type: integer `1`, expected a string"},
        {P, Rec::Props, R"({"tabs":{"labels":["A"],"defaultIndex":18446744073709551615}})",
         R"({"defaultIndex":18446744073709551615,"labels":["A"]})"},
        {P, Rec::Props, R"({"text":["Done","muted"]})", R"({"style":"body","text":"Done","tone":"muted"})"},
        {P, Rec::Props, R"({"text":{"text":"x","tone":"neutral"}})",
         "unknown variant `neutral`, expected one of `primary`, `muted`, `success`, `warning`, `danger`"},
        {P, Rec::Props, R"({"text":{"text":"x","style":"Heading"}})",
         "unknown variant `Heading`, expected one of `body`, `heading`, `caption`"},
        {P, Rec::Props, R"({"summary":{"title":"t"}})", "missing field `body`"},
        {P, Rec::Props, R"({"summary":["t"]})", "invalid length 1, expected struct SummaryProps with 2 elements"},
        // chart and table
        {P, Rec::Props, R"({"chart":["T","b","x",[{"key":"k","label":"l"}]]})",
         R"({"bindingId":"b","series":[{"color":null,"key":"k","label":"l"}],"title":"T","variant":"line","xKey":"x"})"},
        {P, Rec::Props, R"({"chart":["T","b","x",[["k","l"]]]})",
         "invalid length 2, expected struct ChartSeries with 3 elements"},
        {P, Rec::Props, R"({"chart":{"title":"T","bindingId":"b","xKey":"x","series":[],"variant":"pie"}})",
         "unknown variant `pie`, expected one of `line`, `bar`, `area`"},
        {P, Rec::Props, R"({"chart":{"title":null,"bindingId":"b","xKey":"x","series":[]}})",
         "invalid type: unit value, expected a string"},
        {P, Rec::Props, R"({"chart":{"title":"T","bindingId":"b"}})", "missing field `xKey`"},
        {T, Rec::Props, R"({"chart":{"title":"T","title":"T","bindingId":"b","xKey":"x","series":[]}})",
         "duplicate field `title` at /props/title"},
        {P, Rec::Props, R"({"chart":{"title":"T","bindingId":"b","xKey":"x","series":[{"key":"k","label":"l","colour":"red"}]}})",
         "unknown field `colour`, expected one of `key`, `label`, `color`"},
        {P, Rec::Props, R"({"table":[null,"b",[{"key":"k","label":"l"}]]})",
         R"({"bindingId":"b","columns":[{"align":"start","key":"k","label":"l"}],"pageSize":20,"title":null})"},
        {P, Rec::Props, R"({"table":{"bindingId":"b","columns":[],"pageSize":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {P, Rec::Props, R"({"table":{"bindingId":"b","columns":[],"pageSize":2e1}})",
         "invalid type: floating point `20.0`, expected u16"},
        {P, Rec::Props, R"({"table":{"bindingId":"b","columns":[{"key":"k","label":"l","width":3}]}})",
         "unknown field `width`, expected one of `key`, `label`, `align`"},
        {P, Rec::Props, R"({"table":{"bindingId":"b","columns":[{"key":"k","label":"l","align":"right"}]}})",
         "unknown variant `right`, expected one of `start`, `center`, `end`"},
        {P, Rec::Props, R"({"table":["T","b"]})", "invalid length 2, expected struct TableProps with 4 elements"},
        // review and evidence
        {P, Rec::Props, R"({"risk_card":{"title":"t","detail":"d"}})",
         R"({"detail":"d","evidenceRef":null,"severity":"medium","title":"t"})"},
        {P, Rec::Props, R"({"risk_card":["Latency","p95 above target","high",null]})",
         R"({"detail":"p95 above target","evidenceRef":null,"severity":"high","title":"Latency"})"},
        {P, Rec::Props, R"({"risk_card":["t","d"]})", "invalid length 3, expected struct RiskCardProps with 4 elements"},
        {P, Rec::Props, R"({"risk_card":["t","d","low"]})", "invalid length 3, expected struct RiskCardProps with 4 elements"},
        {P, Rec::Props, R"({"risk_card":["t"]})", "invalid length 1, expected struct RiskCardProps with 4 elements"},
        {P, Rec::Props, R"({"risk_card":{"title":"t","detail":"d","severity":"High"}})",
         "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"},
        {P, Rec::Props, R"({"risk_card":{"title":"t","detail":"d","severity":{"critical":null},"evidenceRef":""}})",
         R"({"detail":"d","evidenceRef":"","severity":"critical","title":"t"})"},
        {P, Rec::Props, R"({"risk_card":{"title":"t","detail":"d","severity":{"high":1}}})",
         "invalid type: integer `1`, expected unit"},
        {T, Rec::Props, R"({"risk_card":{"title":"t","detail":"d","evidenceRef":null,"evidenceRef":"e"}})",
         "duplicate field `evidenceRef` at /props/evidenceRef"},
        {P, Rec::Props, R"({"risk_card":{"title":"t","detail":"d","bindingId":"b"}})",
         "unknown field `bindingId`, expected one of `title`, `detail`, `severity`, `evidenceRef`"},
        {P, Rec::Props, R"({"exception_list":{"title":"t","bindingId":"b"}})", "missing field `emptyText`"},
        {P, Rec::Props, R"({"comparison":{"title":"t","bindingId":"b"}})", "missing field `leftLabel`"},
        {P, Rec::Props, R"({"comparison":["t","b","l"]})", "invalid length 3, expected struct ComparisonProps with 4 elements"},
        {P, Rec::Props, R"({"evidence_viewer":{"title":"t","bindingId":"b","url":"u"}})",
         "unknown field `url`, expected `title` or `bindingId`"},
        {P, Rec::Props, R"({"document_preview":[1,"b"]})", "invalid type: integer `1`, expected a string"},
        {P, Rec::Props, R"({"artifact_gallery":["t"]})", "invalid length 1, expected struct ArtifactGalleryProps with 2 elements"},
        // timeline and steps
        {P, Rec::Props, R"({"timeline":["Plan","steps"]})", R"({"bindingId":"steps","title":"Plan"})"},
        {P, Rec::Props, R"({"timeline":["Plan"]})", "invalid length 1, expected struct TimelineProps with 2 elements"},
        {P, Rec::Props, R"({"timeline":["Plan","steps","x"]})", "invalid length 3, expected 2 elements in sequence"},
        {P, Rec::Props, R"({"timeline":{"title":"Plan","items":[]}})", "unknown field `items`, expected `title` or `bindingId`"},
        {P, Rec::Props, R"({"step_detail":{"title":"t"}})", "missing field `detail`"},
        {P, Rec::Props, R"({"step_detail":{"title":"","detail":"","status":{"completed":null}}})",
         R"({"detail":"","status":"completed","title":""})"},
        {P, Rec::Props, R"({"step_detail":{"title":"t","detail":"d","status":"done"}})",
         "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, `waiting_approval`"},
        {P, Rec::Props, R"({"step_detail":{"title":"t","detail":"d","status":null}})",
         "invalid type: unit value, expected string or map"},
        // forms and inputs
        {P, Rec::Props, R"({"input":{"name":"due","label":"Due","required":false}})",
         R"({"inputType":"text","label":"Due","name":"due","placeholder":null,"required":false})"},
        {P, Rec::Props, R"({"input":{"name":"due","label":"Due","required":"true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {P, Rec::Props, R"({"input":{"name":"due","label":"Due","inputType":"Number","required":true}})",
         "unknown variant `Number`, expected one of `text`, `number`, `date`"},
        {P, Rec::Props, R"({"input":{"label":"Due"}})", "missing field `name`"},
        {P, Rec::Props, R"({"input":["n","l",null]})", "invalid length 4, expected struct InputProps with 5 elements"},
        {P, Rec::Props, R"({"input":["n","l",null,"date"]})", "invalid length 4, expected struct InputProps with 5 elements"},
        {P, Rec::Props, R"({"select":{"name":"n","label":"l","options":null,"required":true}})",
         "invalid type: unit value, expected a sequence"},
        {P, Rec::Props, R"({"select":{"name":"n","label":"l","options":[["a","A"]]}})", "missing field `required`"},
        {P, Rec::Props, R"({"filter":{"label":"l","bindingId":"b","field":"f","options":[{"value":"a","label":"A","disabled":true}]}})",
         "unknown field `disabled`, expected `value` or `label`"},
        {P, Rec::Props, R"({"form":{"actionId":"a","submitLabel":"Go"}})", R"({"actionId":"a","submitLabel":"Go","title":null})"},
        {P, Rec::Props, R"({"form":[null,"a"]})", "invalid length 2, expected struct FormProps with 3 elements"},
        // actions
        {P, Rec::Props, R"({"action_bar":{"actions":null}})", "invalid type: unit value, expected a sequence"},
        {P, Rec::Props, R"({"action_bar":{}})", "missing field `actions`"},
        {P, Rec::Props, R"({"action_bar":[]})", "invalid length 0, expected struct ActionBarProps with 1 element"},
        {P, Rec::Props, R"({"action_bar":[[],1]})", "invalid length 2, expected 1 element in sequence"},
        {P, Rec::Props, R"({"action_bar":[[]]})", R"({"actions":[]})"},
        {P, Rec::Props, R"({"approval_card":{"title":"t","detail":"d","actionId":"a","status":"x"}})",
         "unknown field `status`, expected one of `title`, `detail`, `actionId`"},
    });
}

// Unlike a kpi's `change`, which is written as null when absent, the capability version and schema
// hash disappear from the written action, whether they were absent or null. Hence two spellings of
// the same action give the same bytes.
TEST(UiDocumentRead, ActionsLeaveOutAbsentCapabilityQualifiersAndFillTheStyle)
{
    // The positional rows show how defaults count: for ["s","S","c"] the version, hash and style
    // places are filled in and only the seventh, requiresConfirmation, is missing, so the length
    // given is 6. That field has no default, so an action must state whether it needs
    // confirmation.
    run_rows({
        {P, Rec::Action, R"({"id":"save","label":"Save","capabilityId":"files.write","requiresConfirmation":true})",
         R"({"id":"save","label":"Save","capabilityId":"files.write","style":"primary","requiresConfirmation":true})"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","capabilityVersion":null,"schemaHash":"h","requiresConfirmation":false})",
         R"({"id":"s","label":"S","capabilityId":"c","schemaHash":"h","style":"primary","requiresConfirmation":false})"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","style":{"destructive":null},"requiresConfirmation":false})",
         R"({"id":"s","label":"S","capabilityId":"c","style":"destructive","requiresConfirmation":false})"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","style":"Primary","requiresConfirmation":false})",
         "unknown variant `Primary`, expected one of `primary`, `secondary`, `destructive`"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","style":null,"requiresConfirmation":false})",
         "invalid type: unit value, expected string or map"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c"})", "missing field `requiresConfirmation`"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","requiresConfirmation":null})",
         "invalid type: unit value, expected a boolean"},
        {P, Rec::Action, R"({"capabilityId":"c"})", "missing field `id`"},
        {P, Rec::Action, R"({"id":"s","label":"S","capabilityId":"c","requiresConfirmation":true,"icon":"x"})",
         "unknown field `icon`, expected one of `id`, `label`, `capabilityId`, `capabilityVersion`, `schemaHash`, "
         "`style`, `requiresConfirmation`"},
        {P, Rec::Action, R"(["s","S"])", "invalid length 2, expected struct UiActionV1 with 7 elements"},
        {P, Rec::Action, R"(["s","S","c"])", "invalid length 6, expected struct UiActionV1 with 7 elements"},
        {P, Rec::Action, R"(["s","S","c",null,null,"primary"])", "invalid length 6, expected struct UiActionV1 with 7 elements"},
        {P, Rec::Action, R"(["s","S","c","1.0",null,"secondary",true])",
         R"({"id":"s","label":"S","capabilityId":"c","capabilityVersion":"1.0","style":"secondary","requiresConfirmation":true})"},
        {P, Rec::Action, R"(["s","S","c",null,null,"primary",true,1])", "invalid length 8, expected 7 elements in sequence"},
    });
}

// These faults arise while the text is parsed, so they give a line and column, both counted from
// 1, instead of a pointer. The exception is the 127-level row, which parses and then fails as a
// record.
TEST(UiDocumentRead, TextInputIsBoundedAndReportsItsPosition)
{
    // The fragment is 60 characters long; the columns expected below depend on that length.
    std::string const root = R"({"id":"r",)" + summary + "}";
    // The 8 characters of {"root": with the 60 of the root and the closing brace make 69; the
    // space is column 70 and the x is column 71.
    EXPECT_EQ(read_as(T, Rec::Document, R"({"root":)" + root + "} x"), "trailing characters at line 1 column 71");
    // The line breaks move the second value to the start of the third line, so the column starts
    // again at 1. Whitespace between the two values is not itself a fault.
    EXPECT_EQ(read_as(T, Rec::Document, "{\n\"root\":" + root + "}\n{}"), "trailing characters at line 3 column 1");
    // A leading UTF-8 byte order mark is not skipped: the fault is reported at its first byte,
    // although a valid document follows.
    EXPECT_EQ(read_as(T, Rec::Document, "\xEF\xBB\xBF{\"root\":" + root + "}"), "expected value at line 1 column 1");
    // Column 12 is the closing brace, the first character that cannot continue `true`. The reason
    // between prefix and position is not pinned, so only the two ends are compared.
    auto malformed = read_as(T, Rec::Document, "{\"root\":tru}");
    EXPECT_TRUE(malformed.starts_with("syntax error")) << malformed;
    EXPECT_TRUE(malformed.ends_with(" at line 1 column 12")) << malformed;

    // 127 levels read (and fail as a document); 128 are refused while parsing.
    EXPECT_EQ(read_as(T, Rec::Document, std::string(127, '[') + std::string(127, ']')),
              "invalid type: sequence, expected struct UiNodeV1 at /0");
    // The fault is at the bracket that opens level 128, so the closing brackets are never reached.
    EXPECT_EQ(read_as(T, Rec::Document, std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Brackets inside a string do not count as levels, but the object does, so the 127th array is
    // level 128. It stands at column 15 + 127 = 142, after the 15 characters before the first real
    // bracket.
    EXPECT_EQ(read_as(T, Rec::Document, R"({"a":"[[[","b":)" + std::string(127, '[') + std::string(127, ']') + "}"),
              "recursion limit exceeded at line 1 column 142");
}

// Each entry point must refuse the input by its depth before any recursive reading starts. A crash
// here rather than a failed comparison means that one of them recursed too far.
TEST(UiDocumentRead, DeepNestingIsRefusedByEveryMakerWithoutExhaustingTheStack)
{
    // Far above the limit of 127, so that a reader using one stack frame or more per level would
    // be likely to run out of stack.
    constexpr std::size_t levels = 100'000;
    // The text is balanced, so depth is its only syntactic obstacle. The limit applies while
    // parsing, and both text readers must stop there.
    auto text = std::string(levels, '[') + std::string(levels, ']');
    EXPECT_TRUE(genui::read_ui_document_text(text).error().starts_with("recursion limit exceeded"));
    EXPECT_TRUE(genui::read_ui_artifact_patch_text(text).error().starts_with("recursion limit exceeded"));

    // The value is built in memory, because a parsed text this deep would test the parser rather
    // than the readers that take a ready value.
    auto deep = nlohmann::json::array();
    // Each round moves the previous value into a new array. Copying it instead would walk the
    // whole nesting every time, and recursively.
    for (std::size_t i = 0; i < levels; ++i)
        deep = nlohmann::json::array({std::move(deep)});
    // A ready value has no text position, so the message is compared whole, without a line and
    // column.
    EXPECT_EQ(genui::read_ui_document(deep).error(), "recursion limit exceeded");
    EXPECT_EQ(genui::read_ui_artifact_patch(deep).error(), "recursion limit exceeded");
    // A single patch operation can be read by itself, so it needs the depth limit as much as the
    // patch that would contain it.
    EXPECT_EQ(genui::read_ui_patch_operation(deep).error(), "recursion limit exceeded");
}

// The lookup uses the key as spelled in JSON, "dataRef", not the enumerator's name.
TEST(UiDocumentRead, BindingFieldsAreNamedByTheirKeys)
{
    EXPECT_EQ(genui::visit_data_binding_field("dataRef").value(), genui::DataBindingField::DataRef);
    EXPECT_EQ(genui::visit_data_binding_field("schema").value(), genui::DataBindingField::Schema);
    // A failed lookup gives the same message as an unknown key in a whole binding, again without a
    // position.
    EXPECT_EQ(genui::visit_data_binding_field("data").error(),
              "unknown field `data`, expected one of `id`, `schema`, `sensitivity`, `dataRef`");
}

// One node of each kind in its shortest form, then written, read and written again: the same
// bytes, with every default filled in.
TEST(UiDocumentWrite, EveryKindRoundTripsToTheSameBytesWithDefaultsFilledIn)
{
    // `shortest` leaves out what the reader can fill in, and `written` has its keys in the
    // writer's order. These are compared as raw bytes, so unlike in the Props rows above the order
    // matters.
    struct Case {
        char const* kind;
        char const* shortest;
        char const* written;
    };
    // Two rows show more than defaults. The select's option is given as an array and written as an
    // object, so the positional form does not survive writing. The action bar's action gives a
    // schema hash but no version, and only the hash is written.
    Case const cases[] = {
        {"grid", R"({"columns":3})", R"({"columns":3,"gap":"medium"})"},
        {"stack", "{}", R"({"direction":"vertical","gap":"medium"})"},
        {"tabs", R"({"labels":["A"]})", R"({"labels":["A"],"defaultIndex":0})"},
        {"text", R"({"text":"Done"})", R"({"text":"Done","tone":"primary","style":"body"})"},
        {"kpi", R"({"label":"L","value":"1"})", R"({"label":"L","value":"1","change":null,"tone":"neutral"})"},
        {"chart", R"({"title":"T","bindingId":"b","xKey":"x","series":[{"key":"k","label":"l"}]})",
         R"({"title":"T","bindingId":"b","xKey":"x","series":[{"key":"k","label":"l","color":null}],"variant":"line"})"},
        {"table", R"({"bindingId":"b","columns":[{"key":"k","label":"l"}]})",
         R"({"title":null,"bindingId":"b","columns":[{"key":"k","label":"l","align":"start"}],"pageSize":20})"},
        {"filter", R"({"label":"l","bindingId":"b","field":"f","options":[]})",
         R"({"label":"l","bindingId":"b","field":"f","options":[]})"},
        {"exception_list", R"({"title":"t","bindingId":"b","emptyText":""})",
         R"({"title":"t","bindingId":"b","emptyText":""})"},
        {"summary", R"({"title":"t","body":"b"})", R"({"title":"t","body":"b"})"},
        {"risk_card", R"({"title":"t","detail":"d"})", R"({"title":"t","detail":"d","severity":"medium","evidenceRef":null})"},
        {"comparison", R"({"title":"t","bindingId":"b","leftLabel":"l","rightLabel":"r"})",
         R"({"title":"t","bindingId":"b","leftLabel":"l","rightLabel":"r"})"},
        {"evidence_viewer", R"({"title":"t","bindingId":"b"})", R"({"title":"t","bindingId":"b"})"},
        {"document_preview", R"({"title":"t","bindingId":"b"})", R"({"title":"t","bindingId":"b"})"},
        {"progress", R"({"label":"l","value":100})", R"({"label":"l","value":100,"detail":null})"},
        {"timeline", R"({"title":"t","bindingId":"b"})", R"({"title":"t","bindingId":"b"})"},
        {"step_detail", R"({"title":"t","detail":"d","status":"waiting_approval"})",
         R"({"title":"t","detail":"d","status":"waiting_approval"})"},
        {"approval_card", R"({"title":"t","detail":"d","actionId":"a"})", R"({"title":"t","detail":"d","actionId":"a"})"},
        {"artifact_gallery", R"({"title":"t","bindingId":"b"})", R"({"title":"t","bindingId":"b"})"},
        {"form", R"({"actionId":"a","submitLabel":"Go"})", R"({"title":null,"actionId":"a","submitLabel":"Go"})"},
        {"input", R"({"name":"n","label":"l","required":true})",
         R"({"name":"n","label":"l","placeholder":null,"inputType":"text","required":true})"},
        {"select", R"({"name":"n","label":"l","options":[["a","A"]],"required":false})",
         R"({"name":"n","label":"l","options":[{"value":"a","label":"A"}],"required":false})"},
        {"action_bar", R"({"actions":[{"id":"a","label":"A","capabilityId":"c","schemaHash":"h","requiresConfirmation":true}]})",
         R"({"actions":[{"id":"a","label":"A","capabilityId":"c","schemaHash":"h","style":"primary","requiresConfirmation":true}]})"},
    };
    // A new component kind stops the build here until it gets a row. Only the number is compared,
    // so the rows must name different kinds for the test to cover them all.
    static_assert(std::size(cases) == genui::ui_component_kind_count);
    for (auto const& c : cases) {
        // Children and bindings are left out as well, so the defaults of the node and the document
        // are tested along with those of the props.
        auto const input = std::string(R"({"root":{"id":"n","type":")") + c.kind + R"(","props":)" + c.shortest + "}}";
        auto const expected =
            std::string(R"({"root":{"id":"n","type":")") + c.kind + R"(","props":)" + c.written + R"(,"children":[]},"bindings":[]})";
        auto first = genui::read_ui_document_text(input);
        // ASSERT rather than EXPECT, because the next step dereferences the result; a failure ends
        // the whole test, not just this case.
        ASSERT_TRUE(first.has_value()) << c.kind << ": " << first.error();
        auto const written = genui::write_ui_document(*first);
        EXPECT_EQ(written, expected) << c.kind;
        // The writer's own output must be acceptable to the strict reader, filled-in nulls and
        // defaults included.
        auto second = genui::read_ui_document_text(written);
        ASSERT_TRUE(second.has_value()) << c.kind << ": " << second.error();
        // Comparing the values shows that a default filled in by the reader equals the same value
        // written out. Matching bytes alone would not reveal a field that the writer drops.
        EXPECT_EQ(*second, *first) << c.kind;
        // The canonical text is a fixed point: writing it again changes nothing, so a hash taken
        // over it survives storing and reading back.
        EXPECT_EQ(genui::write_ui_document(*second), written) << c.kind;
    }
}

TEST(UiDocumentWrite, StringsInRecordsUseTheCanonicalEscapes)
{
    auto document = ui_document(R"({"root":{"id":"n","type":"text","props":{"text":"a\tb\"c/d\u001f\u007fé\\"}}})");
    // Only what JSON requires is escaped: the quote, the backslash and control characters below
    // 0x20, with the short form for a tab and lower-case hex for 0x1f. The slash, the byte 0x7f
    // and the two UTF-8 bytes of é are written as they are.
    EXPECT_EQ(genui::write_ui_document(document),
              "{\"root\":{\"id\":\"n\",\"type\":\"text\",\"props\":{\"text\":\"a\\tb\\\"c/d\\u001f\x7f\xc3\xa9\\\\\","
              "\"tone\":\"primary\",\"style\":\"body\"},\"children\":[]},\"bindings\":[]}");
}

TEST(UiArtifactWrite, TheRecordHoldsEveryKeyInOrderWithTheCanonicalDocument)
{
    // The fields not set below keep their initial values, so the expected text also pins those:
    // schema version 1, status "ready" and null for the owner, message, execution and workflow
    // ids.
    genui::UiArtifactV1 artifact;
    artifact.id = "a";
    artifact.session_id = "s";
    artifact.title = "T";
    artifact.summary = "sum";
    artifact.sequence = 3;
    artifact.document_hash = "h";
    // The stack is given with empty props, yet the expected artifact holds its direction and gap:
    // the embedded document has the same canonical form as one written alone.
    artifact.document = ui_document(R"({"root":{"id":"r","type":"stack","props":{}}})");
    artifact.created_at = "2026-01-31 08:05:09";
    artifact.updated_at = "2026-01-31 08:05:10";
    // Absent ids are written as null and not left out, unlike an action's capability qualifiers.
    // The hash is written as set, "h", so the writer does not compute it from the document.
    EXPECT_EQ(genui::write_ui_artifact(artifact),
              R"({"id":"a","ownerUserId":null,"sessionId":"s","messageId":null,"executionId":null,"workflowId":null,)"
              R"("schemaVersion":1,"title":"T","summary":"sum","status":"ready","sequence":3,"documentHash":"h",)"
              R"("document":{"root":{"id":"r","type":"stack","props":{"direction":"vertical","gap":"medium"},"children":[]},"bindings":[]},)"
              R"("createdAt":"2026-01-31 08:05:09","updatedAt":"2026-01-31 08:05:10"})");
}

} // namespace
} // namespace tarvex::testing
