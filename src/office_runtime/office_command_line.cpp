/*
 * Chooses the engine for an office request by fixed rules, and turns a command text or a JSON argv
 * into an argument list. Routing picks one of six constant routes from format, operation and a few
 * flags and wraps it in a JSON answer. Command splitting walks the text one Unicode character at a
 * time with a small quote state, then hands the list to strip_office_program_name, which uses
 * final_path_component to recognise the tool's name. No state outlives a call, and no process is
 * started here.
 */
#include "office_runtime/office_command_line.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "office_runtime/path_policy.hpp"

namespace tarvex::office_runtime {

using nlohmann::json;

namespace {

// The pointers refer to string literals, so a Route can be passed around by address without any
// ownership.
struct Route {
    char const* engine;
    char const* tool;
    char const* reason;
};

constexpr Route pdf_ocr{"doc_ai", "tarvex.doc_ai.pdf_smart_read",
                        "PDF OCR and image-dominant extraction are owned by the prepared PDFium/OCR pipeline."};
constexpr Route pdf_read{"doc_ai", "tarvex.doc_ai.pdf_smart_read",
                         "PDF text extraction is read-only and uses the prepared PDFium/OCR pipeline."};
constexpr Route pdf_default{"slatework", "tarvex.office.slatework",
                            "Slatework owns PDF rendering and final delivery validation."};
constexpr Route workbook_data{"doc_ai", "tarvex.doc_ai.xlsx_read",
                              "Workbook data extraction and transformation use the structured managed Python component."};
constexpr Route python_writer{"managed_python_office", "managed_python",
                              "High-volume template expansion is the only default Python Office writer path."};
constexpr Route office_default{
    "slatework", "tarvex.office.slatework",
    "Slatework is the default writer, editor, inspector, renderer, and validator for user-facing Office files."};

// The template expansion that makes the Python writer worth it.
constexpr std::uint64_t large_item_count = 20;

} // namespace

Result<json> route_office_task(json const& request, bool python_office_ready, std::string_view slatework_version)
{
    auto format = TRY(require_input_text(request, "format"));
    auto operation = TRY(require_input_text(request, "operation"));
    // The end iterator stands both for a missing member and for a request that is no object, so
    // one comparison covers the two cases.
    auto count = request.is_object() ? request.find("itemCount") : request.end();
    // Only a non-negative integer as written counts; 25.0, -30 and "25" are absent.
    bool const large = count != request.end() && count->is_number_integer() &&
                       (count->is_number_unsigned() || count->get<std::int64_t>() >= 0) &&
                       count->get<std::uint64_t>() >= large_item_count;
    // Only a JSON true counts; the number 1 and the text "true" do not equal it.
    auto template_flag = request.is_object() ? request.find("hasTemplate") : request.end();
    bool const has_template = template_flag != request.end() && *template_flag == true;

    Route const* route = nullptr;
    if (format == "pdf") {
        // Any other operation, even an unknown one, takes the default route; only an unknown
        // format is refused.
        route = operation == "ocr"                                         ? &pdf_ocr
                : operation == "inspect" || operation == "data_transform" ? &pdf_read
                                                                           : &pdf_default;
    } else if (format == "docx" || format == "xlsx" || format == "pptx") {
        // The Python writer needs all its conditions at once: a bulk_template with a template, a
        // ready Python side and itemCount 20 goes there, while itemCount 19 falls to the default
        // route.
        if (format == "xlsx" && operation == "data_transform")
            route = &workbook_data;
        else if (operation == "bulk_template" && python_office_ready && has_template && large)
            route = &python_writer;
        else
            route = &office_default;
    } else {
        return std::unexpected(AppError::invalid_input("unsupported Office routing request"));
    }
    return json{{"engine", route->engine},
                {"tool", route->tool},
                {"reason", route->reason},
                {"slateworkVersion", slatework_version},
                {"pythonOfficeReady", python_office_ready},
                {"mustNotInstallDependenciesDuringTask", true},
                {"finalValidationTool", "tarvex.office.slatework"}};
}

namespace {

// One Unicode scalar value (a malformed byte alone).
std::string_view next_scalar(std::string_view text, std::size_t at) { return text.substr(at, utf8_sequence_length(text, at)); }

// Uses the trimming function as the test, so splitting and trimming agree on what white space is.
bool is_whitespace(std::string_view scalar) { return !scalar.empty() && trim_unicode_whitespace(scalar).empty(); }

enum class Quote { None, Double, Single };

} // namespace

Result<std::vector<std::string>> split_office_command_line(std::string_view command)
{
    auto text = trim_unicode_whitespace(command);
    std::vector<std::string> arguments;
    std::string current;
    // Tells an empty quoted argument from no argument at all: a "" b gives three arguments, the
    // middle one empty.
    bool started = false;
    Quote quote = Quote::None;
    std::size_t at = 0;
    while (at < text.size()) {
        auto scalar = next_scalar(text, at);
        at += scalar.size();
        // Inside single quotes a backslash is an ordinary character, and only the closing quote is
        // special.
        if (quote == Quote::Single) {
            if (scalar == "'")
                quote = Quote::None;
            else
                current += scalar;
            continue;
        }
        // Inside double quotes a backslash escapes just a double quote or another backslash;
        // before anything else it stays in the text.
        if (quote == Quote::Double) {
            if (scalar == "\"") {
                quote = Quote::None;
            } else if (scalar == "\\") {
                if (at == text.size()) {
                    current += '\\';
                } else if (auto next = next_scalar(text, at); next == "\"" || next == "\\") {
                    current += next;
                    at += next.size();
                } else {
                    current += '\\'; // the next character is handled on its own
                }
            } else {
                current += scalar;
            }
            continue;
        }
        // A quote may open in the middle of a word without ending it, so ab"c d"e becomes the
        // single argument abc de.
        if (scalar == "\"" || scalar == "'") {
            quote = scalar == "\"" ? Quote::Double : Quote::Single;
            started = true;
        } else if (is_whitespace(scalar)) {
            // The exchange leaves current empty for the next argument. A run of several spaces
            // adds nothing, because started is already false after the first.
            if (started)
                arguments.push_back(std::exchange(current, {}));
            started = false;
        } else if (scalar == "\\") {
            started = true;
            if (at == text.size()) {
                current += '\\';
                continue;
            }
            auto next = next_scalar(text, at);
            if (is_whitespace(next) || next == "\"" || next == "'") {
                current += next;
                at += next.size();
            } else if (next == "\\") {
                // Both backslashes are kept, so \\host\share comes through unchanged. Both are
                // also consumed, so the second one cannot escape the character after it.
                current += "\\\\";
                at += next.size();
            } else {
                current += '\\'; // a Windows path keeps its separators
            }
        } else {
            current += scalar;
            started = true;
        }
    }
    if (quote != Quote::None)
        return std::unexpected(AppError::invalid_input("office_runtime_command_unterminated_quote"));
    if (started)
        arguments.push_back(std::move(current));
    return strip_office_program_name(std::move(arguments));
}

std::optional<std::string_view> final_path_component(std::string_view path)
{
    // A drive prefix ("C:") is not a component.
    if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'))
        path.remove_prefix(2);
    // "/usr/bin/" is thus read as "/usr/bin" and names bin, while a bare root becomes empty and
    // yields none.
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // Each round cuts off one "." and the separators before it, so the path gets shorter and the
    // loop ends. A lone "." has no separator and leaves the loop to be refused below.
    while (name == "." && cut != std::string_view::npos) {
        // "a/." names a.
        path = path.substr(0, cut);
        while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
            path.remove_suffix(1);
        cut = path.find_last_of("/\\");
        name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    }
    if (name.empty() || name == ".." || name == ".")
        return std::nullopt;
    return name;
}


Result<std::vector<std::string>> strip_office_program_name(std::vector<std::string> arguments)
{
    auto empty = [] { return std::unexpected(AppError::invalid_input("office_runtime_command_empty")); };
    if (arguments.empty())
        return empty();
    // Only the first argument is looked at, and only once: C:\tools\Slatework.EXE is removed, but
    // a second slatework after it stays as an argument.
    if (auto name = final_path_component(arguments.front())) {
        auto lowered = ascii_lowercase(*name);
        if (lowered == "slatework" || lowered == "slatework.exe")
            arguments.erase(arguments.begin());
    }
    // Catches a command that held the program name and nothing else.
    if (arguments.empty())
        return empty();
    return arguments;
}

Result<std::vector<std::string>> office_argv_strings(json const& items)
{
    // An empty array gives an empty list rather than an error, and a leading program name is left
    // in place.
    std::vector<std::string> arguments;
    for (auto const& item : items) {
        if (!item.is_string())
            return std::unexpected(AppError::invalid_input("office_runtime_argv_must_be_string_array"));
        arguments.push_back(item.get<std::string>());
    }
    return arguments;
}

} // namespace tarvex::office_runtime
