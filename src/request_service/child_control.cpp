#include "request_service/child_control.hpp"

#include <signal.h>

namespace kestrune::request_service {

void configure_child_parent_death(process::Command& cmd) {
  // SIGKILL, because a stopped child never acts on SIGTERM and would stay behind for ever. None
  // of these children has clean-up of its own to do: what they hold (a player's device, the
  // pause hold, a worker's pipes and children with their own death signal) goes with the process.
  cmd.hooks.push_back(process::parent_death_signal(SIGKILL));
  // Checked after the death signal is armed: a parent that died before that point would never
  // send it. The check compares with the parent's pid taken now, not with 1, since a subreaper
  // (the systemd user manager) adopts orphans.
  cmd.hooks.push_back(process::parent_still_alive("Kestrune exited while starting WAV player"));
}

}  // namespace kestrune::request_service
