#include "request_service/serve.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/wait.hpp"
#include "config/config_file.hpp"
#include "engine/backend_kind.hpp"
#include "engine/engine.hpp"
#include "protocol/lines.hpp"
#include "protocol/protocol.hpp"
#include "request_service/child_control.hpp"
#include "request_service/socket.hpp"
#include "request_service/status.hpp"

namespace kestrune::request_service {

namespace {

constexpr std::size_t kMaxIdBytes = 128;

// Accept errors of a process or system short of descriptors or memory for a moment: the
// connection stays pending, so the listener stays readable until the shortage ends.
bool shortage_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accept errors that say nothing about the listener itself: the peer gave up, a signal came, or
// a shortage.
bool transient_accept_error(int err) {
  return err == ECONNABORTED || err == EINTR || shortage_accept_error(err);
}

void diagnostic(const std::string& line) {
  (void)write_all(STDERR_FILENO, "kestrune: " + line + "\n");
}

void refuse(Fd stream, const std::string& code, const std::string& message) {
  protocol::write_response_best_effort(stream.get(),
                                       protocol::Response::error("unknown", code, message));
}

class ServeLoop {
 public:
  ServeLoop(const config::Config& config, const paths::AppPaths& paths, int listener,
            const std::atomic<bool>& stop, const ServeOptions& options)
      : config_(config),
        paths_(paths),
        listener_(listener),
        stop_(stop),
        options_(options),
        limits_(options.limits),
        line_limit_(client_line_limit(config.daemon.max_text_bytes)),
        reaping_(options.limits.stop_signal_grace, options.limits.pass_sleep),
        wake_fd_(options.wake_fd) {
    backend_ = json::Value::object({{"kind", config.backend.kind}});
  }

  Result<void> run() {
    // Blocked before the flag is first read: a stop signal that comes after any reading of the
    // flag waits for the next wait between passes, which it then ends at once.
    BlockedSignals blocked(options_.stop_signals);
    signals_ = &blocked;
    worker_ = TRY(ProcessWorker::start(config_, paths_, options_.self_program));
    if (stop_requested()) return orderly_stop();
    for (;;) {
      TRY(admit());
      read_connections();
      if (shutdown_requested_) return orderly_stop();
      drop_hung_up_queued();
      watch_active();
      TRY(watch_playback());
      if (stopping_) return orderly_stop();
      TRY(exchange_with_worker());
      if (stopping_) return orderly_stop();
      if (!worker_ && !queue_.empty())
        worker_ = TRY(ProcessWorker::start(config_, paths_, options_.self_program));
      dispatch();
      wait_between_passes();
      if (stop_requested()) return orderly_stop();
    }
  }

 private:
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  // A worker that can take a request: ready, and not on its way out.
  bool worker_usable() const { return worker_ && worker_->ready && !worker_->death; }
  // A worker that has not reported ready yet and has not been seen to die.
  bool worker_loading() const { return worker_ && !worker_->ready && !worker_->death; }

  // ---- the wait between passes ----------------------------------------------------------------
  //
  // The pass looks at everything whatever the wait reported, so the wait only decides how soon
  // the next pass comes: as soon as a descriptor has something for it, a peer hangs up, a child
  // ends or a stop signal arrives, and otherwise at the nearest time limit of what is pending.
  // With nothing pending it has no time limit. Waits are level-triggered, so every readiness they
  // report is acted on in the pass (read, dropped, or taken as a hang-up): a descriptor that stays
  // ready would otherwise end every wait at once.

  void wait_between_passes() {
    std::vector<pollfd>& fds = watched_;
    fds.clear();
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
    };
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    auto until = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    // A child whose end the kernel cannot signal on a descriptor is looked at every interval.
    auto watch_child = [&](const process::Child& child) {
      if (child.exit_fd() >= 0) {
        watch(child.exit_fd(), POLLIN);
      } else {
        until(now + limits_.pass_sleep);
      }
    };

    watch(wake_fd_, POLLIN);  // first, where take_wake() looks for it
    // The children this thread ended and could not reap then: the pass never waits for a reap.
    reaping_.reap();
    for (const process::Child& child : reaping_.children()) watch_child(child);
    if (accept_retry_) {
      until(*accept_retry_);
    } else {
      watch(listener_, POLLIN);
    }
    for (const Reading& reading : readings_) {
      watch(reading.stream.get(), POLLIN);
      until(reading.started + limits_.read_timeout);
    }
    for (const JobPtr& job : queue_) watch(job->stream.get(), dropped_input_events(job->droppable));
    if (active_) {
      watch(active_->stream.get(), dropped_input_events(active_->droppable));
      until(active_->started + limits_.active_timeout);
      if (active_->playback_grace) {
        until(*active_->playback_grace);
      } else if (active_->playback) {
        watch_child(*active_->playback);
      }
    }
    if (worker_ && worker_->death) {
      // Its pipes have closed or soon will, and a closed pipe would end every wait at once: only
      // its exit and the end of the grace are waited for.
      if (worker_->child.running()) watch_child(worker_->child);
      until(worker_->death->grace_until);
    } else if (worker_) {
      if (worker_->sent < worker_->outgoing.size()) watch(worker_->input(), POLLOUT);
      watch(worker_->output(), POLLIN);
      watch_child(worker_->child);
      if (!worker_->ready) until(worker_->started + limits_.worker_startup);
    }
    // A dispatch that failed leaves the next queued request for the next pass.
    if (!active_ && worker_usable() && !queue_.empty()) until(now);

    const Clock::duration limit =
        next ? std::max(Clock::duration::zero(), *next - Clock::now()) : Clock::duration(-1);
    if (!wait_events(fds, limit, signals_->wait_mask())) {
      // Nothing could be watched (short of memory or descriptors): sleep the interval, as a
      // plain pass would, though never past what is pending.
      fds.clear();
      std::this_thread::sleep_for(next ? std::min<Clock::duration>(limit, limits_.pass_sleep)
                                       : Clock::duration(limits_.pass_sleep));
    }
    take_wake();
    if (options_.after_wait) options_.after_wait();
    // A wait that ended on a ready descriptor has left a stop signal that came meanwhile pending;
    // its handler runs now, so the flag is seen in this pass.
    signals_->let_pending_through();
  }

  // Drops what woke us through the wake descriptor. One that has reached its end or fails can
  // never wake us again and would end every wait: it is watched no more.
  void take_wake() {
    if (wake_fd_ < 0 || watched_.empty() || watched_.front().fd != wake_fd_ ||
        watched_.front().revents == 0)
      return;
    char dropped[64];
    const ssize_t n = ::read(wake_fd_, dropped, sizeof dropped);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      wake_fd_ = -1;
  }

  // Whether the client of a job (its line complete, so it has nothing more to say) has hung up.
  // What it sends anyway is read and dropped, one chunk a pass, up to a limit; past that only its
  // hang-up is watched.
  bool client_gone(Job& job) const {
    return drop_input_and_check_hang_up(job.stream.get(), limits_.read_chunk, job.droppable);
  }

  // ---- admission and reading ------------------------------------------------------------

  Result<void> admit() {
    if (accept_retry_) {
      if (Clock::now() < *accept_retry_) return {};
      accept_retry_.reset();
    }
    for (std::size_t i = 0; i < limits_.admission; ++i) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        if (!transient_accept_error(err)) return fail(Error::os(err));
        note_accept_error(err);
        // The connection stays pending and the listener readable: the listener rests out of the
        // waits for an interval before it is tried again.
        if (shortage_accept_error(err)) accept_retry_ = Clock::now() + limits_.pass_sleep;
        return {};
      }
      Fd stream(fd);
      if (!peer_is_same_user(stream.get())) continue;  // closed without a word
      if (readings_.size() >= limits_.admission) {
        refuse(std::move(stream), "busy", "request admission limit reached");
        continue;
      }
      readings_.push_back(Reading{{}, Clock::now(), std::move(stream)});
    }
    return {};
  }

  // One line per kind of trouble and at most one a second, so that a process out of descriptors
  // does not flood the journal a hundred times a second.
  void note_accept_error(int err) {
    const auto now = Clock::now();
    if (err == last_accept_errno_ && now - last_accept_note_ < std::chrono::seconds(1)) return;
    last_accept_errno_ = err;
    last_accept_note_ = now;
    diagnostic("accept daemon connection: " + Error::os(err).render());
  }

  void read_connections() {
    std::vector<char> chunk(limits_.read_chunk);
    for (std::size_t i = 0; i < readings_.size();) {
      Reading& reading = readings_[i];
      auto refuse_reading = [&](const std::string& message) {
        Fd stream = std::move(reading.stream);
        readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(i));
        refuse(std::move(stream), "invalid_request", message);
      };
      if (Clock::now() - reading.started > limits_.read_timeout) {
        refuse_reading("request read timed out");
        continue;
      }
      const ssize_t n = ::read(reading.stream.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          ++i;
          continue;
        }
        refuse_reading(Error::os(errno).outermost());
        continue;
      }
      if (n == 0) {
        refuse_reading("connection closed before a complete response");
        continue;
      }
      const Result<bool> complete = protocol::gather_line(
          reading.buffer, std::string_view(chunk.data(), static_cast<std::size_t>(n)), line_limit_);
      if (!complete) {
        refuse_reading(complete.error().outermost());
        continue;
      }
      if (!*complete) {
        ++i;
        continue;
      }
      Reading done = std::move(reading);
      readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(i));
      Result<protocol::Request> request =
          protocol::read_request(done.buffer, protocol::kMaxRequestBytes);
      if (!request) {
        refuse(std::move(done.stream), "invalid_request", request.error().outermost());
        continue;
      }
      handle(std::make_unique<Job>(std::move(*request), std::move(done.stream)));
    }
  }

  // ---- commands ----------------------------------------------------------------------------

  void handle(JobPtr job) {
    if (job->id().empty() || job->id().size() > kMaxIdBytes) {
      job->error("invalid_request", "request ID must contain 1 to 128 bytes");
      return;
    }
    using Command = protocol::Command;
    std::visit(
        [&](const auto& command) {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, Command::Say>) {
            admit_say(std::move(job), command);
          } else if constexpr (std::is_same_v<T, Command::Status>) {
            job->reply(status());
          } else if constexpr (std::is_same_v<T, Command::Shutdown>) {
            job->reply(protocol::ResultPayload{protocol::ResultPayload::Shutdown{}});
            shutdown_requested_ = true;
          } else {
            cancel(*job, command.request_id);
          }
        },
        job->request.command.value);
  }

  void admit_say(JobPtr job, const protocol::Command::Say& say) {
    if (say.text.size() > config_.daemon.max_text_bytes) {
      job->error("invalid_request", "text exceeds configured limit");
      return;
    }
    // The worker's line cannot carry a speed that is not finite; refuse it as the worker would.
    if (!std::isfinite(say.speed)) {
      job->error("runtime", engine::check_speed(say.speed).error().render());
      return;
    }
    const bool duplicate = (active_ && active_->id() == job->id()) ||
                           std::any_of(queue_.begin(), queue_.end(),
                                       [&](const JobPtr& q) { return q->id() == job->id(); });
    if (duplicate) {
      job->error("duplicate_request", "request ID is already active or queued");
      return;
    }
    if (queue_.size() >= limits_.queue_capacity) {
      job->error("busy", "speech queue is full");
      return;
    }
    job->queued_as = ++queued_count_;
    queue_.push_back(std::move(job));
  }

  protocol::ResultPayload status() const {
    QueueState queue;
    if (active_) queue.active = active_->id();
    for (const JobPtr& job : queue_) queue.queued.push_back(job->id());
    queue.capacity = limits_.queue_capacity;
    queue.loading = worker_loading();
    queue.worker_ready = worker_usable();
    StatusFacts facts;
    facts.model = config_.model.name;
    facts.sample_rate = sample_rate_;
    facts.backend = backend_;
    facts.queue = std::move(queue);
    return protocol::ResultPayload{status_record(config_, std::move(facts))};
  }

  // Ends the active request with `message`; one still being synthesised takes the worker with it.
  void cancel_active(const std::string& message) {
    JobPtr job = std::move(active_);
    if (!job->playback) worker_.reset();
    job->error("cancelled", message);
  }

  void cancel(Job& canceller, const std::optional<std::string>& id) {
    std::uint64_t count = 0;
    if (active_ && (!id || active_->id() == *id)) {
      cancel_active("speech request cancelled");
      ++count;
    }
    if (id) {
      auto queued = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const JobPtr& job) { return job->id() == *id; });
      if (queued != queue_.end()) {
        JobPtr job = std::move(*queued);
        queue_.erase(queued);
        job->error("cancelled", "queued speech request cancelled");
        ++count;
      }
    }
    canceller.reply(protocol::ResultPayload{protocol::ResultPayload::Cancelled{id, count}});
  }

  // ---- the queue and the active request ----------------------------------------------------

  void drop_hung_up_queued() {
    std::erase_if(queue_, [&](const JobPtr& job) { return client_gone(*job); });
  }

  void watch_active() {
    if (!active_) return;
    if (client_gone(*active_) || Clock::now() - active_->started > limits_.active_timeout)
      cancel_active("request disconnected or timed out");
  }

  Result<void> watch_playback() {
    if (!active_ || !active_->playback) return {};
    if (active_->playback_grace) {
      if (Clock::now() < *active_->playback_grace) return {};
      JobPtr job = std::move(active_);
      job->error("playback", "playback worker exited: " + job->playback->status()->describe());
      return {};
    }
    const std::optional<process::ExitStatus> ended = TRY(active_->playback->try_wait());
    if (!ended) return {};
    if (ended->success()) {
      JobPtr job = std::move(active_);
      if (job->held_reply) job->reply(std::move(job->held_reply->result));
      return {};
    }
    // A service manager's stop signals the whole unit: the player may die of it before we see our
    // own signal, and that is an ordinary stop, not a playback failure.
    if (stop_requested()) {
      stopping_ = true;
      return {};
    }
    if (died_of_stop_signal(*ended)) {
      active_->playback_grace = Clock::now() + limits_.stop_signal_grace;
      return {};
    }
    JobPtr job = std::move(active_);
    job->error("playback", "playback worker exited: " + ended->describe());
    return {};
  }

  // ---- the worker ----------------------------------------------------------------------------

  Result<void> exchange_with_worker() {
    if (!worker_) return {};
    if (worker_->death) return watch_dying_worker();
    ProcessWorker& w = *worker_;
    if (!w.ready && Clock::now() - w.started > limits_.worker_startup)
      return worker_failed(Error("synthesis worker startup timed out"));

    if (w.sent < w.outgoing.size()) {
      const ssize_t n = ::write(w.input(), w.outgoing.data() + w.sent, w.outgoing.size() - w.sent);
      if (n == 0) return worker_died(Error("synthesis worker input closed"));
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return worker_died(Error::os(errno));
      } else {
        w.sent += static_cast<std::size_t>(n);
        if (w.sent == w.outgoing.size()) {
          w.outgoing.clear();
          w.sent = 0;
        }
      }
    }

    char chunk[8192];
    const ssize_t n = ::read(w.output(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return worker_failed(Error::os(errno));
    } else if (n == 0) {
      return worker_died(Error("connection closed before a complete response"));
    } else {
      Result<bool> complete =
          protocol::gather_line(w.incoming, std::string_view(chunk, static_cast<std::size_t>(n)),
                                protocol::kMaxRequestBytes);
      if (!complete) return worker_failed(std::move(complete.error()));
      if (*complete) {
        std::string line = std::exchange(w.incoming, {});
        Result<protocol::Response> reply = protocol::Response::from_json(line);
        if (!reply)
          return worker_failed(std::move(reply.error()).context("parse synthesis worker response"));
        return handle_worker_reply(std::move(*reply));
      }
    }

    Result<std::optional<process::ExitStatus>> ended = w.child.try_wait();
    if (!ended) return worker_failed(std::move(ended.error()));
    if (*ended) return worker_died(Error("synthesis worker exited: " + (*ended)->describe()));
    return {};
  }

  // A service manager stops a unit by sending SIGTERM to every one of its processes at once,
  // children first, so a child's death of it can reach us a moment before our own signal does. A
  // child that ended by SIGTERM or SIGINT therefore gives our stop signal a grace before its death
  // counts as a failure. The grace is a deadline of the loop's wait: everyone else is served
  // meanwhile, and the dying job stays active, so that nothing is dispatched behind it.
  static bool died_of_stop_signal(const process::ExitStatus& ended) {
    const int sig = ended.signal();
    return sig == SIGTERM || sig == SIGINT;
  }

  // The worker's output has closed or it has exited: `error` is the failure, unless its status,
  // once known, shows a death by a stop signal and ours follows within the grace. It has failed
  // from this moment on; what is queued after it waits for the next worker.
  Result<void> worker_died(Error error) {
    if (stop_requested()) return worker_failed(std::move(error));
    worker_->death = ProcessWorker::Death{std::move(error),
                                          Clock::now() + limits_.stop_signal_grace, queued_count_};
    return watch_dying_worker();
  }

  Result<void> watch_dying_worker() {
    ProcessWorker& w = *worker_;
    Result<std::optional<process::ExitStatus>> ended = w.child.try_wait();
    if (!ended) return worker_failed(std::move(ended.error()));
    const bool stop_signal_may_follow = !*ended || died_of_stop_signal(**ended);
    if (stop_requested() || !stop_signal_may_follow || Clock::now() >= w.death->grace_until)
      return worker_failed(std::move(w.death->error));
    return {};
  }

  // Ends the worker with `error`, which every request waiting for it gets, unless we are stopping:
  // the worker often dies of the same signal that asked us to stop, and then this is a stop. The
  // requests queued after its death was seen were not waiting for it, and a new worker starts for
  // them; but a worker that never got ready ends the daemon, and then every request gets its error.
  Result<void> worker_failed(Error error) {
    const bool was_ready = worker_->ready;
    const std::uint64_t last_waiting =
        was_ready && worker_->death ? worker_->death->last_queued : queued_count_;
    worker_.reset();
    if (stop_requested()) {
      stopping_ = true;
      return {};
    }
    if (active_) {
      JobPtr job = std::move(active_);
      job->error("runtime", error.outermost());
    }
    // The queue keeps the order in which its requests came.
    while (!queue_.empty() && queue_.front()->queued_as <= last_waiting) {
      JobPtr job = std::move(queue_.front());
      queue_.pop_front();
      job->error("runtime", error.outermost());
    }
    if (!was_ready) return fail(std::move(error).context("initialize synthesis worker"));
    return {};
  }

  Result<void> handle_worker_reply(protocol::Response reply) {
    ProcessWorker& w = *worker_;
    if (!w.ready) {
      const auto* ready = std::get_if<protocol::ResultPayload::Status>(&reply.result.value);
      if (reply.id != "ready" || ready == nullptr)
        return fail("invalid synthesis worker startup response");
      sample_rate_ = ready->sample_rate;
      backend_ = ready->backend;
      w.ready = true;
      return {};
    }
    if (!active_) return fail("unsolicited synthesis worker response");
    JobPtr job = std::move(active_);
    if (reply.id != job->id()) {
      job->error("runtime", "synthesis worker response ID mismatch");
      worker_.reset();
      return {};
    }
    auto* synthesis = std::get_if<protocol::ResultPayload::Synthesis>(&reply.result.value);
    if (synthesis == nullptr) {
      job->reply(std::move(reply.result));
      return {};
    }
    if (!job->destination) {
      job->error("runtime", "missing request destination");
      return {};
    }
    if (!job->staged) {
      job->error("runtime", "missing staged output");
      return {};
    }
    if (::rename(job->staged->path().c_str(), job->destination->c_str()) != 0) {
      job->error(Error::os(errno));
      return {};
    }
    job->staged->keep();
    job->staged.reset();
    synthesis->output = *job->destination;

    const auto& say = std::get<protocol::Command::Say>(job->request.command.value);
    if (say.no_play) {
      job->reply(std::move(reply.result));
      return {};
    }
    process::Command cmd(options_.self_program, {"__voice-playback", *job->destination});
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Null;
    cmd.own_process_group = true;
    configure_child_parent_death(cmd);
    Result<process::Child> child = process::Child::start(cmd);
    if (!child) {
      job->error(child.error());
      return {};
    }
    job->playback = std::move(*child);
    job->held_reply = std::move(reply);
    active_ = std::move(job);
    return {};
  }

  // ---- dispatch ----------------------------------------------------------------------------

  void dispatch() {
    if (active_ || !worker_usable() || queue_.empty()) return;
    JobPtr job = std::move(queue_.front());
    queue_.pop_front();
    const auto* say = std::get_if<protocol::Command::Say>(&job->request.command.value);
    if (say == nullptr) {
      job->error("runtime", "not a speech request");
      return;
    }
    namespace fs = std::filesystem;
    const std::string destination =
        say->output ? *say->output : paths::join(paths_.state_dir, "last.wav");
    // The reply names the file, and a reply is UTF-8: a path it cannot name is never written.
    if (!text::is_valid_utf8(destination)) {
      job->error("runtime", "path contains invalid UTF-8 characters");
      return;
    }
    fs::path directory = fs::path(destination).parent_path();
    if (directory.empty()) directory = ".";
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) {
      job->error(Error::os(ec.value()));
      return;
    }
    const std::string staged = (directory / (".kestrune-" + fresh_id() + ".wav")).string();
    Result<TempFile> created = TempFile::create(staged, 0600);
    if (!created) {
      job->error(created.error());
      return;
    }
    created->close();
    job->staged = std::move(*created);
    job->destination = destination;
    job->started = Clock::now();

    protocol::Command::Say forwarded = *say;
    forwarded.output = staged;
    forwarded.no_play = true;
    const protocol::Request request{protocol::kProtocolVersion, job->id(),
                                    protocol::Command{forwarded}};
    if (!worker_->outgoing.empty()) {
      job->error("runtime", "worker still has a pending request");
      return;
    }
    Result<std::string> line = request.to_json();
    if (!line) {
      job->error(line.error());
      return;
    }
    worker_->outgoing = std::move(*line) + "\n";
    worker_->sent = 0;
    active_ = std::move(job);
  }

  // ---- stop ----------------------------------------------------------------------------------

  Result<void> orderly_stop() {
    // The children are killed and reaped as ever, but within one grace in all: a tracer may hold
    // a dead child for as long as it likes, and the stop must not wait for it. One still held
    // then is left to the system, which reaps it once we have exited.
    reaping_.stop();
    worker_.reset();
    if (active_) {
      JobPtr job = std::move(active_);
      job->error("cancelled", "daemon stopped");
    }
    while (!queue_.empty()) {
      JobPtr job = std::move(queue_.front());
      queue_.pop_front();
      job->error("cancelled", "daemon stopped");
    }
    readings_.clear();
    return {};
  }

  const config::Config& config_;
  const paths::AppPaths& paths_;
  const int listener_;
  const std::atomic<bool>& stop_;
  const ServeOptions& options_;
  const ServeLimits& limits_;
  const std::size_t line_limit_;
  // Installed on this thread for the loop's life, so that ending a child never waits for its
  // reap. Declared before everything that holds a child, so that it goes last: what they end as
  // they go is still reaped, within the stop's grace.
  process::ReapList reaping_;

  std::vector<Reading> readings_;
  std::deque<JobPtr> queue_;
  JobPtr active_;
  // Declared after the jobs, so that when an error ends the loop the worker goes first.
  std::optional<ProcessWorker> worker_;
  json::Value backend_;
  std::int32_t sample_rate_ = 0;
  std::uint64_t queued_count_ = 0;  // say requests queued so far
  bool shutdown_requested_ = false;
  bool stopping_ = false;
  int last_accept_errno_ = 0;
  Clock::time_point last_accept_note_{};
  // Set after accept failed for want of descriptors or memory: the listener is left out of the
  // waits, and not tried, until then.
  std::optional<Clock::time_point> accept_retry_;
  int wake_fd_;
  const BlockedSignals* signals_ = nullptr;
  std::vector<pollfd> watched_;  // the last wait's descriptors and what it reported on them
};

}  // namespace

Result<void> serve_loop(const config::Config& config, const paths::AppPaths& paths, int listener,
                        const std::atomic<bool>& stop, const ServeOptions& options) {
  ServeLoop loop(config, paths, listener, stop, options);
  return loop.run();
}

Result<void> serve(const std::string& config_file, const paths::AppPaths& paths,
                   const std::atomic<bool>& stop, const ServeOptions& options) {
  // A FIFO's writer may be slow to come, or never come: a stop ends that wait as it ends the rest
  // of the start, quietly and before anything is created.
  Result<config::Config> loaded = [&] {
    const config::StopReadingOn stop_reading(stop);
    return config::Config::load(config_file);
  }();
  if (!loaded && stop.load(std::memory_order_relaxed)) return {};
  const config::Config config = TRY(std::move(loaded));
  const engine::BackendTraits* kind = engine::traits_of(config.backend.kind);
  if (kind == nullptr || !kind->daemon_serves) return fail("unsupported TTS backend");
  PreparedSocket prepared = TRY(prepare_daemon_socket(paths.runtime_dir, paths.state_dir));
  BoundSocket bound = TRY(bind_daemon_socket(prepared.socket_path));
  Result<void> served = serve_loop(config, paths, bound.listener.get(), stop, options);
  bound.listener.reset();
  served = finish_daemon(prepared.socket_path, bound.identity, std::move(served));
  prepared.lock.reset();
  return served;
}

}  // namespace kestrune::request_service
