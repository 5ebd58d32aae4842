// Which copy of the pipe's message model a side speaks.
//
// The daemon and its command-line clients speak the first revision. The
// desktop program speaks a later one: more request methods and replies (the
// chat), and a status snapshot without pools. One set of records serves both;
// the readers and writers that differ take the revision.
#pragma once

namespace korvel::ipc {

enum class Revision {
  kDaemon,   // thirteen methods, nine replies, snapshots with pools
  kDesktop,  // eighteen methods, sixteen replies, snapshots without pools
};

}  // namespace korvel::ipc
