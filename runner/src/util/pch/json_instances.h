// nlohmann::json is header-only, so every unit that parses or writes JSON used
// to compile its own copy of the parser, the lexer and the serializer: about a
// seventh of the code of a library's batch, and a tenth of its compile time.
// This header, part of both shared precompiled headers, declares those
// instantiations extern: they are compiled once, in json_instances.cpp, and
// every other unit calls them. Member templates (get<T>, value(), from_json
// and the like) are still instantiated where they are used.
#ifndef KORVEL_UTIL_PCH_JSON_INSTANCES_H
#define KORVEL_UTIL_PCH_JSON_INSTANCES_H

#include <string>

#include <nlohmann/json.hpp>

// The input adapters json::parse builds for what we parse: a std::string, a
// string_view or a character array, and a stream.
#define KORVEL_JSON_INSTANCES(EXTERN)                                                         \
  EXTERN template class nlohmann::basic_json<>;                                             \
  EXTERN template class nlohmann::basic_json<nlohmann::ordered_map>;                        \
  EXTERN template class nlohmann::detail::serializer<nlohmann::json>;                       \
  EXTERN template class nlohmann::detail::serializer<nlohmann::ordered_json>;               \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;              \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;     \
  EXTERN template class nlohmann::detail::lexer<                                            \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  EXTERN template class nlohmann::detail::parser<                                           \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  EXTERN template class nlohmann::detail::lexer<                                            \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                 \
  EXTERN template class nlohmann::detail::parser<                                           \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                 \
  EXTERN template class nlohmann::detail::lexer<nlohmann::json,                             \
                                                nlohmann::detail::input_stream_adapter>;    \
  EXTERN template class nlohmann::detail::parser<nlohmann::json,                            \
                                                 nlohmann::detail::input_stream_adapter>;

KORVEL_JSON_INSTANCES(extern)

#endif
