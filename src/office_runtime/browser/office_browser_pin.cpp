// The browser pin of this build. This file holds nothing else: a test program links its own copy,
// compiled with a test pin, in place of the library's.
#include "office_runtime/browser/office_browser_install.hpp"

namespace tarvex::office_runtime {

std::optional<OfficeBrowserPin> office_browser_built_in_pin()
{
#ifdef TARVEX_OFFICE_BROWSER_PIN_VERSION
    return OfficeBrowserPin{.version = TARVEX_OFFICE_BROWSER_PIN_VERSION,
                            .platform = TARVEX_OFFICE_BROWSER_PIN_PLATFORM,
                            .archive = {.download_platform = TARVEX_OFFICE_BROWSER_PIN_DOWNLOAD_PLATFORM,
                                        .archive_sha256 = TARVEX_OFFICE_BROWSER_PIN_ARCHIVE_SHA256,
                                        .executable_sha256 = TARVEX_OFFICE_BROWSER_PIN_EXECUTABLE_SHA256,
                                        .archive_size = TARVEX_OFFICE_BROWSER_PIN_ARCHIVE_SIZE,
                                        .executable_size = TARVEX_OFFICE_BROWSER_PIN_EXECUTABLE_SIZE}};
#else
    return std::nullopt;
#endif
}

} // namespace tarvex::office_runtime
