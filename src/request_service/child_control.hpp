#pragma once
// The two process-control operations shared by every child the daemon, playback and setup start
// from the program: tying a child's life to its parent's, and ending a child with its whole group.
#include "base/child.hpp"

namespace kestrune::request_service {

// Registers the parent-death hook on `cmd`: in the child, before exec, ask for SIGTERM when the
// parent dies, and refuse to start ("Kestrune exited while starting WAV player") when the parent
// is already gone. Hooks registered later run after this one.
void configure_child_parent_death(process::Command& cmd);

// SIGKILL to the child's process group and to the child, then reaps it. Meant for children started
// in a group of their own, so that whatever they started goes with them. Never fails.
void kill_group(process::Child& child);

}  // namespace kestrune::request_service
