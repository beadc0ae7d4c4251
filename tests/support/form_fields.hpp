#pragma once
// The fields of an application/x-www-form-urlencoded body, as a fake server reads them.

#include <algorithm>
#include <map>
#include <string>

#include "core/text.hpp"

namespace tarvex::testing {

inline std::map<std::string, std::string> form_of(std::string const& body)
{
    std::map<std::string, std::string> form;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = std::min(body.find('&', start), body.size());
        auto item = body.substr(start, end - start);
        auto equals = item.find('=');
        if (equals != std::string::npos)
            form[percent_decode_component(item.substr(0, equals))] = percent_decode_component(item.substr(equals + 1));
        start = end + 1;
    }
    return form;
}

} // namespace tarvex::testing
