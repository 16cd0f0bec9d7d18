#include "agent/nft/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

Result<std::string> PosixProcessRunner::LookPath(const std::string& name) {
  if (name.empty()) return Fail(notFound(name));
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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), fa, nullptr, argv.data(), envp.data());
  wr.reset();
  if (rc != 0) {
    out.status = Fail("fork/exec " + *path + ": " + std::strerror(rc));
    return out;
  }

  if (rd.fd >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(rd.fd, buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.status = Fail(std::string("wait: ") + std::strerror(errno));
      return out;
    }
  }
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
