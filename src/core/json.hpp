#pragma once
// nlohmann::json, included through here by every source of the program and its tests. The class
// templates that nearly every source instantiates (the value, its parser, lexer and serializer)
// are compiled once, optimised, in json.cpp; otherwise each source compiles its own copy of
// every member it calls and the linker keeps one. The members that are templates themselves
// (get<T>, the constructors from T) are still instantiated where they are used.

#include <string>

#include <nlohmann/json.hpp>

namespace tarvex::json_instances {

using Json = nlohmann::json;
using CharInput = nlohmann::detail::iterator_input_adapter<char const*>;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;

} // namespace tarvex::json_instances

// The mutable iterator is missing: its converting members are only valid for the const one, so
// it cannot be instantiated as a whole.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::iter_impl<tarvex::json_instances::Json const>;
extern template class nlohmann::detail::json_ref<tarvex::json_instances::Json>;
extern template class nlohmann::detail::serializer<tarvex::json_instances::Json>;
extern template class nlohmann::detail::json_sax_dom_parser<tarvex::json_instances::Json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<tarvex::json_instances::Json>;
extern template class nlohmann::detail::lexer<tarvex::json_instances::Json, tarvex::json_instances::CharInput>;
extern template class nlohmann::detail::lexer<tarvex::json_instances::Json, tarvex::json_instances::StringInput>;
extern template class nlohmann::detail::parser<tarvex::json_instances::Json, tarvex::json_instances::CharInput>;
extern template class nlohmann::detail::parser<tarvex::json_instances::Json, tarvex::json_instances::StringInput>;
