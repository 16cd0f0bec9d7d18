#include "agent/nft/table_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"

namespace fm::nft {

namespace {

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

std::string joinArgs(const std::vector<std::string>& args) { return Join(args, " "); }

}  // namespace

bool isMissingNFTTableOutput(std::string_view text) {
  std::string lower = ToLower(text);
  return lower.find("no such file") != std::string::npos ||
         lower.find("does not exist") != std::string::npos;
}

FilterPrograms::FilterPrograms(ProcessRunner& runner, std::string temp_dir)
    : runner_(runner), temp_dir_(temp_dir.empty() ? systemTempDir() : std::move(temp_dir)) {}

Status FilterPrograms::runProgram(const std::string& name, const std::vector<std::string>& args) {
  RunResult r = runner_.Run(name, args, Capture::Stderr);
  if (r.status) return {};
  return Fail(name + " " + joinArgs(args) + " failed: " + r.status.error().message() + ": " +
              std::string(TrimSpace(r.output)));
}

Status FilterPrograms::runNFTFile(std::string_view mode, std::string_view ruleset) {
  std::string path = temp_dir_ + "/ferrymesh-XXXXXX.nft";
  int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return Fail("open " + temp_dir_ + "/ferrymesh-*.nft: " + std::strerror(errno));
  }
  // mkstemp already creates the file 0600; make sure of it whatever the umask.
  fchmod(fd, 0600);
  struct Remover {
    std::string p;
    ~Remover() { unlink(p.c_str()); }
  } remover{path};

  size_t done = 0;
  while (done < ruleset.size()) {
    ssize_t n = write(fd, ruleset.data() + done, ruleset.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));

  std::vector<std::string> args;
  if (!mode.empty()) args.emplace_back(mode);
  args.emplace_back("-f");
  args.push_back(path);
  RunResult r = runner_.Run("nft", args, Capture::Stderr);
  if (r.status) return {};
  return Fail(r.status.error().message() + ": " + std::string(TrimSpace(r.output)));
}

Status FilterPrograms::ensureNFTTable(std::string_view family, std::string_view name) {
  std::string f(family), n(name);
  if (runner_.Run("nft", {"list", "table", f, n}, Capture::None).status) return {};
  return runner_.Run("nft", {"add", "table", f, n}, Capture::None).status;
}

Result<firewallSnapshot> FilterPrograms::snapshotNFTTable(std::string_view family,
                                                          std::string_view name) {
  std::string f(family), n(name);
  RunResult r = runner_.Run("nft", {"list", "table", f, n}, Capture::Combined);
  if (r.status) return firewallSnapshot{true, std::move(r.output)};
  if (isMissingNFTTableOutput(r.output)) return firewallSnapshot{};
  return Fail("nft list table " + f + " " + n + " failed: " + r.status.error().message() + ": " +
              std::string(TrimSpace(r.output)));
}

Status FilterPrograms::deleteNFTTableIfExists(std::string_view family, std::string_view name) {
  Status s = runProgram("nft", {"delete", "table", std::string(family), std::string(name)});
  if (s || isMissingNFTTableOutput(s.error().message())) return {};
  return s;
}

}  // namespace fm::nft
