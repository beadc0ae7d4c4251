// The generative-UI readers on arbitrary text: any text is read or refused without a crash, and
// whatever reads writes, reads back and writes again to the same bytes (so its hash is stable).
// The same bytes also go through the patch reader, whose operations carry documents and nodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/patch.hpp"

namespace genui = tarvex::contracts::generative_ui;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto document = genui::read_ui_document_text(text)) {
        auto const written = genui::write_ui_document(*document);
        auto again = genui::read_ui_document_text(written);
        if (!again || genui::write_ui_document(*again) != written || !(*again == *document))
            std::abort();
        (void)genui::validate_and_hash_ui_document(*document);
    }
    (void)genui::read_ui_artifact_patch_text(text);
    return 0;
}
