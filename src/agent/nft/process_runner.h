// The seam through which the engine starts external programs. Programs are
// always started from an argument vector, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace fm::nft {

// Which of the child's output streams are captured; the others go to
// /dev/null. Standard input is always /dev/null.
enum class Capture { None, Stdout, Stderr, Combined };

struct RunResult {
  // The captured text (empty for Capture::None), also on failure.
  std::string output;
  // Success, or the failure: "exit status N", "signal: NAME", or the error
  // that kept the program from starting.
  Status status;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs program (a bare name is searched in PATH) with args and waits for it.
  virtual RunResult Run(const std::string& program, const std::vector<std::string>& args,
                        Capture capture) = 0;
  // Finds an executable by name in PATH; a name with a slash is checked as
  // given. Fails with `exec: "NAME": executable file not found in $PATH`.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
};

inline constexpr Duration kDefaultProgramTimeLimit = std::chrono::seconds(30);

// "30s", "1.5s", "250ms": a time limit as it appears in failure texts.
std::string formatTimeLimit(Duration limit);

// The real runner: posix_spawn, pipes read with poll. Thread-safe.
//
// Every child runs in a process group of its own and has time_limit to
// finish (output closed and process exited). On expiry the whole group is
// killed with SIGKILL and reaped, and the run fails with
// "PROGRAM did not finish within LIMIT; killed" (LIMIT as formatTimeLimit).
class PosixProcessRunner : public ProcessRunner {
 public:
  explicit PosixProcessRunner(Duration time_limit = kDefaultProgramTimeLimit)
      : time_limit_(time_limit) {}
  Duration time_limit() const { return time_limit_; }

  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                Capture capture) override;
  Result<std::string> LookPath(const std::string& name) override;

 private:
  Duration time_limit_;
};

}  // namespace fm::nft
