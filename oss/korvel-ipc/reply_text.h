// The one-line diagnostic form of a daemon's reply, shown only inside failure
// texts ("unexpected response to StatusGet: {}"): the reply's CamelCase name,
// then its payload in parentheses (its record's type name and members in
// braces) or, for the chat frames, its members in braces. Texts are quoted
// with escapes, lists are in brackets, a null member prints as None.
#pragma once

#include <string>

#include "ipc/response.h"

namespace korvel::desktop_ipc {

std::string reply_debug_text(const ipc::Response& response);

}  // namespace korvel::desktop_ipc
