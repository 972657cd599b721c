#pragma once
// Ties the life of every child the daemon, playback and setup start from the program to its
// parent's. (Ending a child with its whole group is Child::kill_and_reap.)
#include "base/child.hpp"

namespace kestrune::request_service {

// Registers the parent-death hook on `cmd`: in the child, before exec, ask for SIGKILL when the
// parent dies (it ends a stopped child too), and refuse to start ("Kestrune exited while starting
// WAV player") when the parent is already gone. Hooks registered later run after this one.
void configure_child_parent_death(process::Command& cmd);

}  // namespace kestrune::request_service
