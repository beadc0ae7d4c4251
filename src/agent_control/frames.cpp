#include "agent_control/frames.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/json_read.hpp"
#include "core/cut_note.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tarvex::agent_control {

namespace {

constexpr std::string_view envelope_keys[] = {"id", "protocolVersion", "capabilityToken", "method", "params"};

std::optional<std::uint32_t> read_version(json const& value)
{
    // Fractions and exponents read as floating point; negatives are refused.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
        return std::nullopt;
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::optional<ControlRequest> from_values(json const& id, json const& version, json const& token,
                                          json const& method, json const* params)
{
    if (!id.is_string() || !token.is_string() || !method.is_string())
        return std::nullopt;
    auto protocol = read_version(version);
    if (!protocol)
        return std::nullopt;
    ControlRequest request;
    request.id = id.get<std::string>();
    request.protocol_version = *protocol;
    request.capability_token = token.get<std::string>();
    request.method = method.get<std::string>();
    request.params = params ? *params : json(nullptr);
    return request;
}

} // namespace

std::optional<ControlRequest> read_control_request(std::string_view frame)
{
    if (!is_valid_utf8(frame))
        return std::nullopt;
    auto parsed = parse_json_document(frame, peer_message_options);
    if (!parsed)
        return std::nullopt;
    auto const& root = parsed->root;
    if (root.is_array()) {
        if (root.size() != 4 && root.size() != 5)
            return std::nullopt;
        return from_values(root[0], root[1], root[2], root[3], root.size() == 5 ? &root[4] : nullptr);
    }
    if (!root.is_object())
        return std::nullopt;
    if (root.size() != parsed->root_keys.size())
        return std::nullopt; // a key given twice
    for (auto const& [key, value] : root.items()) {
        bool known = false;
        for (auto name : envelope_keys)
            known = known || key == name;
        if (!known)
            return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (!root.contains(std::string(envelope_keys[i])))
            return std::nullopt;
    auto params = root.find("params");
    return from_values(root.at("id"), root.at("protocolVersion"), root.at("capabilityToken"), root.at("method"),
                       params == root.end() ? nullptr : &*params);
}

std::string serialize_control_reply(ControlReply const& reply)
{
    // Written member by member: the declared key order, without copying the result into an
    // ordered value first. A tool's result may hold stored text that is not UTF-8: it costs its
    // own bytes, never the reply.
    auto text = [](json const& value) { return write_json_text(value); };
    std::string out = "{\"id\":" + text(reply.id);
    out += reply.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (reply.result_text) {
        // Room for the rest and the line feed the server adds: one copy of the written result.
        out.reserve(out.size() + reply.result_text->size() + 64);
        out += ",\"result\":";
        out += *reply.result_text;
    } else if (reply.result) {
        out += ",\"result\":";
        append_json_text(out, *reply.result);
    }
    if (reply.error)
        out += ",\"error\":" + text(*reply.error);
    out += '}';
    return out;
}

ControlReply invalid_frame_reply() { return ControlReply{"", false, std::nullopt, std::string("invalid_request")}; }

namespace {

// The fit of a result into a reply works on a table of the value's nodes in pre-order, so that
// it walks without the call stack and never writes a subtree twice:
// (1) every size is in written bytes and never below what is written, so a value whose sum fits
//     is written within the room;
// (2) a string is cut only past short_string_bytes plus its note, and keeps at least that much,
//     so a type, a name or a code stays as it is;
// (3) what the model does not read (the "details" copy) is cut first, an image's data last;
//     within a stage the longest strings are cut to one common length;
// (4) arrays change shape only once every choice is made: until then a node's pointer is valid.

// A type, a name, a code or a path fits in this; a cut text keeps at least this much, or the
// model would get little more than the note.
constexpr std::size_t short_string_bytes = 256;
// Room for the mark the cut adds: ,"truncated":true or {"truncated":true,"value":...}.
constexpr std::uint64_t mark_bytes = 32;

enum class Stage : std::uint8_t { UnreadCopy, Text, ImageData };
constexpr Stage stages[] = {Stage::UnreadCopy, Stage::Text, Stage::ImageData};

struct Node {
    json* value;
    std::uint32_t parent;
    std::uint32_t end;    // one past the last node of the subtree
    std::uint64_t name;   // the member name and colon; 0 in an array
    std::uint64_t frame;  // its own bytes: the name, brackets and commas, or a scalar
    std::uint64_t total;  // frame and the totals of its children
    json::value_t type;   // kept here, so that the passes over the table need not visit the value
    Stage stage;
    bool dropped = false;
    bool in_cut_array = false; // kept by an array that lost its tail: it stays as it is
};

constexpr std::uint32_t no_parent = static_cast<std::uint32_t>(-1);

// What the reply's cut asks for when the text says nothing of its own: the tool that gave it
// knows its parts, the reply does not.
constexpr std::string_view reply_step = "ask for a smaller part where the tool takes one (fewer rows or pages, or a range)";

// The note a cut of `text` ends with, and where what it keeps must end: before the note an
// earlier cut wrote, which the new note takes the place of, so that the model reads one note that
// is true of both cuts. Without one, the reply's own note of the text's size.
struct PlannedNote {
    std::optional<TextCut> earlier;
    std::size_t whole;
    std::size_t body_end;
};

PlannedNote plan_note(std::string_view text)
{
    if (auto found = find_cut_note(text))
        return {std::move(found->cut), text.size(), found->at};
    return {std::nullopt, text.size(), text.size()};
}

std::string text_note(PlannedNote const& plan, std::size_t shown)
{
    auto cut = plan.earlier ? *plan.earlier : TextCut{0, plan.whole, 0, std::string(reply_step)};
    cut.shown = shown;
    return "\n" + cut_note(cut);
}

// The written size of the longest note the plan can give (nothing kept shows more than the body),
// with the string's quotes, which the string's written size counts too. The reply's own note is
// counted without being written: every long string of a large result has one.
std::uint64_t text_note_bound(PlannedNote const& plan)
{
    if (plan.earlier)
        return written_json_string_bytes(text_note(plan, plan.body_end));
    // Its written size with both counts at "0", less those two digits.
    static auto const fixed = written_json_string_bytes(text_note(PlannedNote{std::nullopt, 0, 0}, 0)) - 2;
    return fixed + 2 * std::to_string(plan.whole).size();
}

// The least any note can cost, for passing over short strings without looking into them.
std::uint64_t least_note_bytes()
{
    // The shorter form with no step at all.
    static auto const least = written_json_string_bytes("\n" + cut_note(TextCut{0, 0, 0, ""})) - 2;
    return least;
}

std::string items_note(std::size_t kept, std::size_t whole)
{
    return std::string(cut_note_opening.substr(1)) + std::to_string(kept) + " of " + std::to_string(whole) +
           " items are shown; read a smaller part for the rest]";
}

// A count of decimal digits, as the writer prints an integer: without writing it.
std::uint64_t digits(std::uint64_t number)
{
    std::uint64_t count = 1;
    for (; number >= 10; number /= 10)
        ++count;
    return count;
}

std::uint64_t scalar_bytes(json const& value)
{
    switch (value.type()) {
    case json::value_t::string: return written_json_string_bytes(value.get_ref<std::string const&>());
    case json::value_t::null: return 4;
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::number_unsigned: return digits(value.get<std::uint64_t>());
    case json::value_t::number_integer: {
        auto number = value.get<std::int64_t>();
        // The magnitude of the lowest value does not fit its own type.
        return number < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(number)) : digits(static_cast<std::uint64_t>(number));
    }
    default: return write_json_text(value).size(); // a float's shortest form, or a binary value
    }
}

bool is_image_item(json const& object)
{
    auto type = object.find("type");
    return type != object.end() && *type == "image";
}

// The table with each node's total.
std::vector<Node> node_table(json& root)
{
    // Walked with a stack of open containers, each at its next child: its memory is the depth,
    // and the table is the only thing that grows with the value.
    std::vector<Node> nodes;
    // Each kind's own iterator: the generic one decides the kind again at every step.
    struct Open {
        std::uint32_t index;
        json* element; // an array's next element and its end
        json* elements_end;
        json::object_t::iterator member; // an object's next member and its end
        json::object_t::iterator members_end;
        bool object;
        bool image; // an image item of the model's content: its "data" is cut last
        Stage stage;
    };
    std::vector<Open> open;
    auto add = [&](json& value, std::uint32_t parent, std::uint64_t name_bytes, Stage stage) {
        auto const index = static_cast<std::uint32_t>(nodes.size());
        std::uint64_t frame = name_bytes;
        if (value.is_structured())
            frame += 2 + (value.empty() ? 0 : value.size() - 1);
        else
            frame += scalar_bytes(value);
        nodes.push_back({&value, parent, index + 1, name_bytes, frame, frame, value.type(), stage});
        if (value.is_array()) {
            auto& elements = value.get_ref<json::array_t&>();
            open.push_back({index, elements.data(), elements.data() + elements.size(), {}, {}, false, false, stage});
        } else if (value.is_object()) {
            auto& members = value.get_ref<json::object_t&>();
            open.push_back({index, nullptr, nullptr, members.begin(), members.end(), true,
                            stage == Stage::Text && is_image_item(value), stage});
        } else if (parent != no_parent) {
            nodes[parent].total += frame;
        }
    };
    add(root, no_parent, 0, Stage::Text);
    while (!open.empty()) {
        auto& top = open.back();
        if (top.object ? top.member == top.members_end : top.element == top.elements_end) {
            // Its subtree is complete, and so is its total: the parent's grows by it.
            auto& done = nodes[top.index];
            done.end = static_cast<std::uint32_t>(nodes.size());
            if (done.parent != no_parent)
                nodes[done.parent].total += done.total;
            open.pop_back();
            continue;
        }
        auto stage = top.stage;
        std::uint64_t name_bytes = 0;
        json* child = nullptr;
        if (top.object) {
            auto& [key, value] = *top.member++;
            if (key == "details")
                stage = Stage::UnreadCopy;
            else if (top.image && key == "data")
                stage = Stage::ImageData;
            name_bytes = written_json_string_bytes(key) + 1;
            child = &value;
        } else {
            child = top.element++;
        }
        // The add may open a level and so move `top`: nothing of it is used after.
        add(*child, top.index, name_bytes, stage);
    }
    return nodes;
}

// Totals from the frames again after a cut, children first: they follow their parent in the table.
void add_up(std::vector<Node>& nodes)
{
    for (auto& node : nodes)
        node.total = node.frame;
    for (std::size_t i = nodes.size(); i-- > 1;)
        if (!nodes[i].dropped)
            nodes[nodes[i].parent].total += nodes[i].total;
}

// Cuts the long strings of one stage to a common length, so that they give up `excess` bytes
// where they can; gives the bytes given up.
std::uint64_t cut_strings(std::vector<Node>& nodes, Stage stage, std::uint64_t excess)
{
    struct Long {
        std::size_t node;
        std::uint64_t content; // the bytes that a cut can take: the string's written size less its quotes and note
        std::size_t plan;      // its note, in plans
    };
    std::vector<Long> found;
    std::vector<PlannedNote> plans;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto const& node = nodes[i];
        if (node.dropped || node.stage != stage || node.type != json::value_t::string)
            continue;
        auto string_bytes = node.frame - node.name;
        if (string_bytes <= least_note_bytes() + short_string_bytes)
            continue;
        auto plan = plan_note(node.value->get_ref<std::string const&>());
        auto note = text_note_bound(plan);
        if (string_bytes > note + short_string_bytes) {
            found.push_back({i, string_bytes - note, plans.size()});
            plans.push_back(std::move(plan));
        }
    }
    if (found.empty())
        return 0;
    std::sort(found.begin(), found.end(), [](Long const& a, Long const& b) { return a.content > b.content; });
    // The largest length at which the strings longer than it give up the excess; at least
    // short_string_bytes.
    std::uint64_t length = short_string_bytes;
    std::uint64_t sum = 0;
    for (std::size_t j = 1; j <= found.size(); ++j) {
        sum += found[j - 1].content;
        std::uint64_t following = j < found.size() ? found[j].content : 0;
        if (sum >= excess + j * following) {
            length = std::max<std::uint64_t>((sum - excess) / j, short_string_bytes);
            break;
        }
    }
    std::uint64_t given = 0;
    for (auto const& item : found) {
        if (item.content <= length)
            break;
        auto& node = nodes[item.node];
        auto& text = node.value->get_ref<std::string&>();
        auto const& plan = plans[item.plan];
        std::size_t kept = 0, used = 0;
        while (kept < plan.body_end) {
            // Most text is printable ASCII: counted here without a call per character.
            auto const byte = static_cast<unsigned char>(text[kept]);
            auto c = byte >= 0x20 && byte < 0x80 ? WrittenChar{1, byte == '"' || byte == '\\' ? std::size_t{2} : std::size_t{1}}
                                                 : written_json_char(text, kept);
            if (used + c.written > length || kept + c.length > plan.body_end)
                break;
            used += c.written;
            kept += c.length;
        }
        auto note = text_note(plan, kept);
        auto before = node.frame - node.name;
        auto after = used + written_json_string_bytes(note);
        text.resize(kept);
        text += note;
        node.frame = node.name + after;
        given += before - after;
    }
    return given;
}

struct TailCut {
    std::size_t array;
    std::size_t kept;
};

// What a note in an array of this kind looks like: a string among strings, a text item among
// content items; none elsewhere.
std::optional<json> array_note(json const& array, std::size_t kept, std::size_t whole)
{
    auto const& first = array.front();
    if (first.is_string())
        return json(items_note(kept, whole));
    if (first.is_object() && first.contains("type") && (first.at("type") == "text" || first.at("type") == "image"))
        return json{{"text", items_note(kept, whole)}, {"type", "text"}};
    return std::nullopt;
}

// Leaves out the last elements of the longest arrays of one stage (each keeps its first, and
// what an array keeps is not cut further) until they give up `excess` bytes; gives the bytes
// given up.
std::uint64_t cut_tails(std::vector<Node>& nodes, Stage stage, std::uint64_t excess, std::vector<TailCut>& cuts)
{
    std::vector<std::size_t> arrays;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!nodes[i].dropped && nodes[i].stage == stage && nodes[i].type == json::value_t::array &&
            nodes[i].value->size() > 1)
            arrays.push_back(i);
    std::sort(arrays.begin(), arrays.end(), [&](std::size_t a, std::size_t b) { return nodes[a].total > nodes[b].total; });
    std::uint64_t given = 0;
    for (auto index : arrays) {
        if (given >= excess)
            break;
        if (nodes[index].dropped || nodes[index].in_cut_array)
            continue; // left out before, or a kept element of an array cut before (a row stays whole)
        auto const& array = *nodes[index].value;
        std::vector<std::size_t> children;
        for (auto child = index + 1; child < nodes[index].end; child = nodes[child].end)
            children.push_back(child);
        auto note = array_note(array, children.size(), children.size());
        std::uint64_t note_bytes = note ? write_json_text(*note).size() + 1 : 0;
        std::uint64_t freed = 0;
        std::size_t kept = children.size();
        while (kept > 1 && given + freed < excess + note_bytes) {
            --kept;
            freed += nodes[children[kept]].total + 1;
        }
        if (kept == children.size() || freed <= note_bytes)
            continue;
        for (auto i = index + 1; i < children[kept]; ++i)
            nodes[i].in_cut_array = true;
        for (auto i = children[kept]; i < nodes[index].end; ++i)
            nodes[i].dropped = true;
        given += freed - note_bytes;
        // Each left-out element took its comma with it; the note brings one.
        nodes[index].frame = nodes[index].frame - (children.size() - kept) + note_bytes;
        cuts.push_back({index, kept});
    }
    return given;
}

} // namespace

ResultFit fit_reply_result(json& result, std::uint64_t max_bytes)
{
    auto nodes = node_table(result);
    if (nodes.front().total <= max_bytes)
        return ResultFit::Whole;
    std::uint64_t excess = nodes.front().total - max_bytes;
    std::vector<TailCut> cuts;
    // Whether a cut has changed frames since the totals were counted: only then are they again.
    bool changed = false;
    for (auto stage : stages) {
        auto given = cut_strings(nodes, stage, excess);
        excess -= std::min(given, excess);
        if (excess == 0)
            break;
        if (changed || given != 0)
            add_up(nodes);
        given = cut_tails(nodes, stage, excess, cuts);
        changed = given != 0;
        excess -= std::min(given, excess);
        if (excess == 0)
            break;
    }
    // The arrays change last (4), the later in the table first: an inner array before the one
    // that holds it, so that no change moves an array still to be changed. One that a later
    // stage left out is gone with it.
    std::sort(cuts.begin(), cuts.end(), [](TailCut const& a, TailCut const& b) { return a.array > b.array; });
    for (auto cut = cuts.begin(); cut != cuts.end(); ++cut) {
        if (nodes[cut->array].dropped)
            continue;
        auto& array = *nodes[cut->array].value;
        auto whole = array.size();
        auto note = array_note(array, cut->kept, whole);
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(cut->kept), array.end());
        if (note)
            array.push_back(std::move(*note));
    }
    return excess == 0 ? ResultFit::Cut : ResultFit::TooLarge;
}

std::optional<std::string> write_control_reply(ControlReply reply, std::uint64_t limit)
{
    // The reply is the caller's to give up: the cut works on it in place. A copy would walk the
    // value by the call stack (a value built a level per element ends the process) and cost a
    // second tree for a moment.
    if (reply.result_text) {
        // Cutting works on the value; the written form is our own compact JSON.
        reply.result = json::parse(*reply.result_text, nullptr, false);
        reply.result_text.reset();
    }
    if (reply.result) {
        ControlReply envelope{reply.id, reply.ok, json(nullptr), reply.error};
        auto around = serialize_control_reply(envelope).size() - 4 + mark_bytes;
        auto fit = around < limit ? fit_reply_result(*reply.result, limit - around) : ResultFit::TooLarge;
        if (fit == ResultFit::Cut) {
            auto& result = *reply.result;
            if (result.is_object()) {
                auto details = result.find("details");
                if (details == result.end())
                    result["truncated"] = true;
                else if (details->is_object())
                    (*details)["truncated"] = true;
            } else {
                result = json{{"truncated", true}, {"value", std::move(result)}};
            }
        }
        if (fit != ResultFit::TooLarge) {
            auto text = serialize_control_reply(reply);
            if (text.size() <= limit)
                return text;
        }
    } else {
        auto text = serialize_control_reply(reply);
        if (text.size() <= limit)
            return text;
    }
    ControlReply fallback{std::move(reply.id), false, json{{"truncated", true}},
                          std::string("control response exceeded the frame budget")};
    auto text = serialize_control_reply(fallback);
    if (text.size() <= limit)
        return text;
    return std::nullopt;
}

} // namespace tarvex::agent_control
