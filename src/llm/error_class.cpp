/*
 * Searches the lower-cased text for known fragments and returns the first class that matches, so
 * the order of the tests decides: a text with both "429" and "timeout" is rate_limited.
 */
#include "llm/error_class.hpp"

#include <string>

#include "core/text.hpp"

namespace tarvex::llm {

std::string_view classify_llm_http_error_text(std::string_view display_text)
{
    // Lowering once lets the fragments, all written in lower case, match any ASCII capitalisation.
    auto const text = ascii_lowercase(display_text);
    auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    if (has("401") || has("403") || has("auth") || has("api key"))
        return "authentication";
    if (has("429") || has("rate"))
        return "rate_limited";
    if (has("context") || has("token limit"))
        return "context_length";
    if (has("model") && (has("not found") || has("unsupported")))
        return "model_unavailable";
    if (has("timeout"))
        return "timeout";
    return "provider_error";
}

std::string_view classify_llm_http_error(AppError const& error)
{
    return classify_llm_http_error_text(format_app_error(error));
}

} // namespace tarvex::llm
