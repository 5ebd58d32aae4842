// Wires the chat commands and the chat history commands into the desktop's
// command table. Relay events go to the calling page's sink, which reaches
// every page of the application.
#pragma once

#include <memory>

#include "desktop/src/chat/chat_relay.h"
#include "desktop/src/commands/command_table.h"
#include "desktop/src/managed_runner/managed_paths.h"

namespace korvel::chat {

// chat_warm, chat_send, chat_cancel, chat_close, chat_decide.
void register_chat_commands(desktop::CommandTable& table, std::shared_ptr<ChatState> state,
                            managed_runner::AppFolders folders);

// chat_create_session ... chat_working_dir, on the managed layout's chat folder.
void register_chat_history_commands(desktop::CommandTable& table,
                                    managed_runner::AppFolders folders);

}  // namespace korvel::chat
