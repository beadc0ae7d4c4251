#pragma once
// Helpers of the generative-UI contract tests: documents from JSON text, read the way each
// source reads them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "contracts/generative_ui/document_format.hpp"
#include "core/json.hpp"

namespace tarvex::testing {

namespace genui = tarvex::contracts::generative_ui;

inline genui::UiDocumentV1 ui_document(std::string_view text)
{
    auto document = genui::read_ui_document_text(text);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error()) << "\n" << text;
    return document ? *document : genui::UiDocumentV1{};
}

// A node text of one kind with its props.
inline std::string ui_node(std::string_view id, std::string_view kind, std::string_view props,
                           std::string_view children = "[]")
{
    return R"({"id":")" + std::string(id) + R"(","type":")" + std::string(kind) + R"(","props":)" + std::string(props) +
           R"(,"children":)" + std::string(children) + "}";
}

} // namespace tarvex::testing
