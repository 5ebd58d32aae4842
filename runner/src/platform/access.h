// Who besides its owner may use a file or folder that the platform layer
// creates: the choice a caller makes, which each system expresses its own way
// (a mode on Linux, a security descriptor on Windows).
#pragma once

namespace korvel::platform {

enum class Access {
  // Only the current user: files 0600 and folders 0700 on Linux; on Windows a
  // protected descriptor that grants the user alone full access.
  owner_only,
  // Others may read: files 0644 and folders 0755 on Linux; on Windows what
  // the folder it is made in passes on.
  others_read,
  // Others may read and run: files and folders 0755 on Linux; on Windows as
  // others_read.
  others_run,
};

}  // namespace korvel::platform
