/*
 * Explicit instantiation definitions emit the member code of these templates into this object
 * file, and sources that see the matching extern declarations leave their calls for the linker. An
 * extern line without its definition here can end in an undefined symbol at link time.
 */
#include "core/json.hpp"

// The one copy of each class template that core/json.hpp declares extern.

template class nlohmann::basic_json<>;
template class nlohmann::detail::iter_impl<tarvex::json_instances::Json const>;
template class nlohmann::detail::json_ref<tarvex::json_instances::Json>;
template class nlohmann::detail::serializer<tarvex::json_instances::Json>;
template class nlohmann::detail::json_sax_dom_parser<tarvex::json_instances::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<tarvex::json_instances::Json>;
template class nlohmann::detail::lexer<tarvex::json_instances::Json, tarvex::json_instances::CharInput>;
template class nlohmann::detail::lexer<tarvex::json_instances::Json, tarvex::json_instances::StringInput>;
template class nlohmann::detail::parser<tarvex::json_instances::Json, tarvex::json_instances::CharInput>;
template class nlohmann::detail::parser<tarvex::json_instances::Json, tarvex::json_instances::StringInput>;
