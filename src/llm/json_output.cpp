#include "llm/json_output.hpp"

#include "core/text.hpp"

namespace tarvex::llm {

Result<contracts::generative_ui::UiComposerOutputV1> read_json_output(nlohmann::json const& response)
{
    static nlohmann::json::json_pointer const content_pointer("/choices/0/message/content");
    nlohmann::json const* content = nullptr;
    if (response.contains(content_pointer))
        content = &response.at(content_pointer);
    if (content == nullptr || !content->is_string())
        return std::unexpected(AppError::llm_gateway("JSON Output 响应缺少 choices[0].message.content"));
    auto const& text = content->get_ref<std::string const&>();
    if (trim_unicode_whitespace(text).empty())
        return std::unexpected(AppError::llm_gateway("JSON Output 响应为空"));
    auto output = contracts::generative_ui::read_ui_composer_output_text(text);
    if (!output)
        return std::unexpected(AppError::llm_gateway("JSON Output 响应不是合法 JSON: " + output.error()));
    return std::move(*output);
}

} // namespace tarvex::llm
