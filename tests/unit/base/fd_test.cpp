#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune {
namespace {

// Run in a forked process: taking standard output changes descriptor 1 of the whole process.
TEST(TakeStandardOutput, ProtocolGetsItsOwnCopyAndPrintsGoToStandardError) {
  auto out = Pipe::create();
  auto err = Pipe::create();
  ASSERT_TRUE(out && err);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::dup2(out->write.get(), STDOUT_FILENO) < 0 || ::dup2(err->write.get(), STDERR_FILENO) < 0)
      ::_exit(2);
    out->write.reset();
    err->write.reset();
    auto kept = take_standard_output();
    if (!kept) ::_exit(3);
    if (kept->get() <= STDERR_FILENO) ::_exit(4);
    if ((::fcntl(kept->get(), F_GETFD) & FD_CLOEXEC) == 0) ::_exit(5);
    (void)write_all(kept->get(), "protocol");
    (void)write_all(STDOUT_FILENO, "printed");
    ::_exit(0);
  }
  out->write.reset();
  err->write.reset();
  auto on_out = read_all(out->read.get());
  auto on_err = read_all(err->read.get());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*on_out, "protocol");
  EXPECT_EQ(*on_err, "printed");
}

}  // namespace
}  // namespace kestrune
