#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// How a descriptor number stands in the process before it would exec a program.
enum class Slot { Open, CloseOnExec, Closed };

struct SlotsCase {
  const char* name;
  std::vector<Slot> slots;      // descriptors 0, 1, ... in turn; every one above them closed
  std::optional<rlim_t> limit;  // the soft RLIMIT_NOFILE; nothing: as high as the hard limit
  bool free;                    // what descriptor_free_after_exec answers
  friend void PrintTo(const SlotsCase& c, std::ostream* os) { *os << c.name; }
};

constexpr int kFree = 10;
constexpr int kTaken = 11;
constexpr int kNotSetUp = 12;

// Gives this process exactly the descriptors of `c` and its limit. Only system calls: it runs in
// the child of a test program that may have threads. The test program's own descriptors go too.
bool set_up(const SlotsCase& c) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  // Above every slot, so that setting one never closes the copy the others are made from.
  const int source = ::fcntl(null, F_DUPFD_CLOEXEC, 64);
  if (source < 0) return false;
  ::close(null);
  for (unsigned fd = 0; fd < c.slots.size(); ++fd) {
    const int slot = static_cast<int>(fd);
    if (c.slots[fd] == Slot::Open && ::dup2(source, slot) != slot) return false;
    if (c.slots[fd] == Slot::CloseOnExec && ::dup3(source, slot, O_CLOEXEC) != slot) return false;
    if (c.slots[fd] == Slot::Closed) ::close(slot);
  }
  if (::close_range(static_cast<unsigned>(c.slots.size()), ~0U, 0) != 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = c.limit.value_or(limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class DescriptorFreeAfterExec : public ::testing::TestWithParam<SlotsCase> {};

// In a child of its own: the descriptors and the limit are the whole process's.
TEST_P(DescriptorFreeAfterExec, CountsOnlyWhatStaysOpenBelowTheSoftLimit) {
  const SlotsCase& c = GetParam();
  EXPECT_EXIT(std::_Exit(!set_up(c)                     ? kNotSetUp
                         : descriptor_free_after_exec() ? kFree
                                                        : kTaken),
              ::testing::ExitedWithCode(c.free ? kFree : kTaken), "");
}

using enum Slot;

// Linux refuses RLIM_INFINITY for this limit, whoever asks: the hard limit is the highest soft
// limit a process can have, and the walk still stops at the first free slot. A slot at the
// limit or above it is no use, free or not.
INSTANTIATE_TEST_SUITE_P(
    Slots, DescriptorFreeAfterExec,
    ::testing::Values(SlotsCase{"AllTakenUpToTheLimit", {Open, Open, Open, Open}, 4, false},
                      SlotsCase{"LastClosedAtTheExec", {Open, Open, Open, CloseOnExec}, 4, true},
                      SlotsCase{"AGapBelow", {Open, Closed, Open}, 3, true},
                      SlotsCase{"AllTakenUpToALowerLimit", {Open, Open, Open}, 3, false},
                      SlotsCase{"HighestLimit", {Open, Open, Open}, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
