// What a bridge leaves running between its turns outside its processes' own
// lives, kept with a chat turn so that a daemon killed mid-turn can end it at
// its next start.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::agent {

// An OpenClaw named session's queue owner and agent: the session's name, the
// folder its prompts ran in, and the lineage tag its processes carry. Empty
// members: nothing of the kind.
struct AgentLeftovers {
  std::string session;
  std::filesystem::path cwd;
  std::string lineage;
};

}  // namespace korvel::agent
