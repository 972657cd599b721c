// `stop` and `cancel`: one request to the running daemon, its reply printed.
#include "cli/commands/common.hpp"
#include "cli/dispatch_arms.hpp"

namespace kestrune::cli {

Result<void> run_stop(const paths::AppPaths& paths) {
  return send_to_daemon(paths, make_request(protocol::Command{protocol::Command::Shutdown{}}));
}

Result<void> run_cancel(const TopCommand::Cancel& args, const paths::AppPaths& paths) {
  return send_to_daemon(
      paths, make_request(protocol::Command{protocol::Command::Cancel{args.request_id}}));
}

}  // namespace kestrune::cli
