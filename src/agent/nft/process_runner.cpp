/*
 * Runs an external program with stdin from /dev/null and a forced C locale, in its own process
 * group. Its stdout, stderr, both or neither go to one pipe. The parent reads the pipe and waits
 * for the child's exit through a pidfd, or by polling waitpid when no pidfd is available, until
 * the time limit. A timeout or a wait or poll error kills the whole group. The exit status becomes
 * "exit status N" or a signal text.
 */
#include "agent/nft/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/strings.h"

extern char** environ;

namespace fm::nft {

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string notFound(const std::string& name) {
  return "exec: \"" + name + "\": executable file not found in $PATH";
}

// The parent's environment with the locale forced to C, so the tools'
// messages (which callers match) are never translated.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  std::string text = s ? s : "signal " + std::to_string(sig);
  return "signal: " + ToLower(text);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

using SteadyClock = std::chrono::steady_clock;

// Rounds up by one millisecond so poll does not wake just before the deadline: 2.7 ms left gives 2
// + 1 = 3, while under 1 ms left counts as 0 and ends the wait. The cap of 60000 only bounds a
// single poll, because the loop asks again.
int msUntil(SteadyClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

// A descriptor that becomes readable when the child exits, or -1 when the
// kernel offers none (the caller then polls waitpid).
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// waitpid without blocking; true once the child was reaped (status set).
bool reaped(pid_t pid, int* status, Status* err) {
  // 0 means still running. Any error other than EINTR is stored in err and reported as reaped, so
  // the caller stops waiting on a child it cannot wait for.
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    *err = Fail(std::string("wait: ") + std::strerror(errno));
    return true;
  }
}

// kill(-pid) reaches the group that the spawn created with the child's pid as its id, so anything
// the tool started dies with it. The child is reaped only if it has not been already.
void killGroupAndReap(pid_t pid, bool child_reaped) {
  ::kill(-pid, SIGKILL);
  if (child_reaped) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Examples: 5000 ms gives "5s", 1500 ms gives "1.5s", 12345 ms gives "12.3s" (three significant
// digits), and 800 ms gives "800ms".
std::string formatTimeLimit(Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms > 1000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(ms) / 1000.0);
    return std::string(buf) + "s";
  }
  return std::to_string(ms) + "ms";
}

Result<std::string> PosixProcessRunner::LookPath(const std::string& name) {
  if (name.empty()) return Fail(notFound(name));
  // A name containing a slash is used as given, without searching PATH. An empty PATH entry means
  // the current directory.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Fail("exec: \"" + name + "\": " + std::strerror(errno ? errno : ENOENT));
  }
  const char* env = std::getenv("PATH");
  std::string path = (env && *env) ? env : kDefaultPath;
  for (const auto& dir : Split(path, ":")) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(full)) return full;
  }
  return Fail(notFound(name));
}

RunResult PosixProcessRunner::Run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture) {
  RunResult out;
  auto path = LookPath(program);
  if (!path) {
    out.status = Fail(path.error());
    return out;
  }

  Fd rd, wr;
  if (capture != Capture::None) {
    int p[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; dup2 onto 1 and 2 gives the
    // child copies without that flag.
    if (pipe2(p, O_CLOEXEC) != 0) {
      out.status = Fail(std::string("pipe: ") + std::strerror(errno));
      return out;
    }
    rd.fd = p[0];
    wr.fd = p[1];
  }

  FileActions actions;
  auto* fa = &actions.fa;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  bool out_captured = capture == Capture::Stdout || capture == Capture::Combined;
  bool err_captured = capture == Capture::Stderr || capture == Capture::Combined;
  if (out_captured) {
    posix_spawn_file_actions_adddup2(fa, wr.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_captured) {
    posix_spawn_file_actions_adddup2(fa, wr.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A group of its own, so that a hung tool and anything it started can be
  // killed together.
  SpawnAttr attr;
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr.attr, 0);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), fa, &attr.attr, argv.data(), envp.data());
  // The parent must drop its write end, or the read end would never reach end-of-file once the
  // child closes its copies.
  wr.reset();
  if (rc != 0) {
    out.status = Fail("fork/exec " + *path + ": " + std::strerror(rc));
    return out;
  }
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(time_limit_);
  Fd pidfd;
  pidfd.fd = openPidFd(pid);

  // Wait for the output to close and the child to exit, whichever order
  // they come in, until the deadline.
  int status = 0;
  bool child_done = false;
  Status wait_error;
  bool timed_out = false;
  auto backoff = std::chrono::microseconds(200);
  for (;;) {
    // Reaping is retried on every pass, so exit and end of output can arrive in either order.
    if (!child_done && reaped(pid, &status, &wait_error)) {
      child_done = true;
      if (!wait_error) {
        killGroupAndReap(pid, true);
        out.status = wait_error;
        return out;
      }
    }
    // The loop ends normally only when the child has been reaped and the pipe has hit end-of-file.
    if (child_done && rd.fd < 0) break;
    int wait_ms = msUntil(deadline);
    if (wait_ms == 0) {
      timed_out = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (rd.fd >= 0) p[n++] = {rd.fd, POLLIN, 0};
    if (!child_done && pidfd.fd >= 0) p[n++] = {pidfd.fd, POLLIN, 0};
    if (n == 0) {
      // No pidfd: poll waitpid with a short, growing sleep.
      std::this_thread::sleep_for(
          std::min<std::chrono::microseconds>(backoff, std::chrono::milliseconds(wait_ms)));
      backoff = std::min<std::chrono::microseconds>(backoff * 2, std::chrono::milliseconds(10));
      continue;
    }
    // Without a pidfd, a running child is noticed only by waitpid, so each poll is cut to at most
    // 10 ms.
    int prc = ::poll(p, n, (!child_done && pidfd.fd < 0) ? std::min(wait_ms, 10) : wait_ms);
    if (prc < 0 && errno != EINTR) {
      out.status = Fail(std::string("poll: ") + std::strerror(errno));
      killGroupAndReap(pid, child_done);
      return out;
    }
    // A hang-up also triggers a read, which returns 0 and closes the read end; an interrupted read
    // is retried on the next pass.
    if (prc > 0 && rd.fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t got = ::read(rd.fd, buf, sizeof buf);
      if (got > 0) {
        out.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        rd.reset();
      }
    }
  }
  // child_done tells the kill whether a blocking waitpid is still needed.
  if (timed_out) {
    killGroupAndReap(pid, child_done);
    out.status =
        Fail(program + " did not finish within " + formatTimeLimit(time_limit_) + "; killed");
    return out;
  }
  // A zero exit leaves the default, successful status; a child killed by a signal gets "signal: "
  // with the lowercased strsignal text.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      out.status = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    }
  } else if (WIFSIGNALED(status)) {
    out.status = Fail(signalText(WTERMSIG(status)));
  }
  return out;
}

}  // namespace fm::nft
