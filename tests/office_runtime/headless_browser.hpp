#pragma once
// The real headless browser as the office benchmarks start it: the package's headless shell,
// wrapped with --no-sandbox when run as root, whose sandbox refuses root (the program itself
// never turns it off).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarvex::office_runtime::testing {

inline constexpr char const* headless_shell = "/usr/bin/chromium-headless-shell";

struct HeadlessBrowser {
    explicit HeadlessBrowser(std::filesystem::path const& folder)
    {
        if (::geteuid() == 0) {
            path = folder / "browser";
            tarvex::testing::write_file(path, std::string("#!/bin/sh\nexec ") + headless_shell +
                                                  " --no-sandbox \"$@\"\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }
    std::filesystem::path path = headless_shell;
};

// One run of the browser over `url` doing `action` ("--print-to-pdf=FILE", "--screenshot=FILE"),
// with its profile in `profile` and no name resolved.
inline std::vector<std::string> headless_arguments(std::filesystem::path const& profile, std::string action,
                                                   std::string url)
{
    return {"--headless=new",
            "--disable-gpu",
            "--no-first-run",
            "--no-pdf-header-footer",
            "--user-data-dir=" + profile.string(),
            "--host-resolver-rules=MAP * ~NOTFOUND",
            std::move(action),
            std::move(url)};
}

} // namespace tarvex::office_runtime::testing
