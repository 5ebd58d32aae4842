// The REST commands of the user API: `issue`, `comment`, `workpad`, `state`,
// `project`, `workspace me` and `config set default-project`. Each runs in the
// frame of rest_frame.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/handler_table.h"
#include "cli/issue_args.h"
#include "cloud/api_error.h"

namespace korvel::cli {

// Plain text or markdown as the HTML the cloud stores: paragraphs split at
// every "\n\n", each trimmed, escaped, its line feeds as "<br/>" and wrapped
// in "<p>…</p>"; "<p></p>" when nothing is left.
std::string description_to_html(std::string_view text);

// "" for no pairs, else "?k=v&…" with each value percent-encoded (all bytes
// but A-Z a-z 0-9 - . _ ~).
std::string build_query_string(const std::vector<std::pair<std::string, std::string>>& pairs);

// The pairs of `issue search`: q, project, status (left out for "all"), since,
// limit, sort. "search query must not be empty" (InvalidRequest).
cloud::ApiResult<std::vector<std::pair<std::string, std::string>>> build_search_query(
    const issue::SearchArgs& args);

void install_issue_handlers(HandlerTable& table);
void install_record_handlers(HandlerTable& table);  // comment, workpad, state, project, …
void install_rest_handlers(HandlerTable& table);

}  // namespace korvel::cli
