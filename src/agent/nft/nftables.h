// The seam through which the engine speaks to nftables: commands whose
// listing comes back, and scripts loaded as one transaction. The real
// implementation drives libnftables inside the agent's process; the other
// one starts the `nft` program through a ProcessRunner (used by tests with a
// fake runner, and by the rescue command when the library fails).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/process_runner.h"
#include "common/error.h"

namespace fm::nft {

class Nftables {
 public:
  virtual ~Nftables() = default;
  // One command, given as the words nft reads after its name ("list",
  // "table", "ip", "ferrymesh"; "-a" first asks for handles). capture picks
  // what comes back as output: the listing (Stdout), the error text
  // (Stderr), both (Combined) or nothing. On failure status holds the
  // failure ("exit status 1" for the program) and output what was captured.
  virtual RunResult Command(const std::vector<std::string>& words, Capture capture) = 0;
  // Loads script as one transaction: all of it or nothing. check only
  // validates it (the kernel sees the transaction and drops it). Failure:
  // "FAILURE: ERROR TEXT", the error text naming the script line.
  virtual Status Script(std::string_view script, bool check) = 0;
};

// libnftables in this process. Each call opens its own context, so that it
// acts in the network namespace of the calling thread; calls are serialised
// process-wide (the library keeps some global state). Thread-safe.
class LibNftables : public Nftables {
 public:
  RunResult Command(const std::vector<std::string>& words, Capture capture) override;
  Status Script(std::string_view script, bool check) override;
};

// The `nft` program through runner: commands as its arguments, scripts
// through a private temporary file ("ferrymesh-XXXXXX.nft" in temp_dir,
// removed on every path) read with `nft [-c] -f FILE`.
class ProgramNftables : public Nftables {
 public:
  // temp_dir "" means $TMPDIR, else /tmp.
  explicit ProgramNftables(ProcessRunner& runner, std::string temp_dir = "");
  RunResult Command(const std::vector<std::string>& words, Capture capture) override;
  Status Script(std::string_view script, bool check) override;
  const std::string& temp_dir() const { return temp_dir_; }

 private:
  ProcessRunner& runner_;
  std::string temp_dir_;
};

}  // namespace fm::nft
