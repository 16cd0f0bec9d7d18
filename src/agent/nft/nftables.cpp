/*
 * Wraps the two ways of reaching nftables behind one interface. LibNftables runs each command or
 * script inside this process through a fresh library context, and one process-wide lock serialises
 * every call. ProgramNftables hands commands to the `nft` program through a ProcessRunner. It
 * loads scripts by writing them to a private temporary file and reading it with `nft -f`.
 */
#include "agent/nft/nftables.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/strings.h"

namespace fm::nft {

namespace {

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

// A function-local static, so every LibNftables instance shares this one lock; it is held for a
// whole call, from creating the context to freeing it.
std::mutex& libraryMutex() {
  static std::mutex mu;
  return mu;
}

// One libnftables context with buffered output and errors.
class Context {
 public:
  // If creation fails, ctx_ stays null and ok() reports it; buffering makes the library keep its
  // listing and error text for output() and error() rather than printing them.
  Context() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~Context() {
    if (ctx_) nft_ctx_free(ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  nft_ctx* get() { return ctx_; }
  std::string output() { return text(nft_ctx_get_output_buffer(ctx_)); }
  std::string error() { return text(nft_ctx_get_error_buffer(ctx_)); }

 private:
  static std::string text(const char* s) { return s ? std::string(s) : std::string(); }
  nft_ctx* ctx_;
};

constexpr const char* kNoContext = "libnftables: cannot create a context";
constexpr const char* kFailed = "libnftables: command failed";

}  // namespace

RunResult LibNftables::Command(const std::vector<std::string>& words, Capture capture) {
  std::lock_guard lock(libraryMutex());
  RunResult out;
  Context ctx;
  if (!ctx.ok()) {
    out.status = Fail(kNoContext);
    return out;
  }
  size_t first = 0;
  unsigned flags = 0;
  // Leading options as the program reads them.
  while (first < words.size() && words[first].starts_with("-")) {
    if (words[first] == "-a") flags |= NFT_CTX_OUTPUT_HANDLE;
    if (words[first] == "-t") flags |= NFT_CTX_OUTPUT_TERSE;
    ++first;
  }
  nft_ctx_output_set_flags(ctx.get(), flags);
  std::string cmd;
  for (size_t i = first; i < words.size(); ++i) {
    if (i > first) cmd.push_back(' ');
    cmd.append(words[i]);
  }
  int rc = nft_run_cmd_from_buffer(ctx.get(), cmd.c_str());
  std::string listing = ctx.output();
  std::string error = ctx.error();
  // Both buffers are read before this choice; Combined puts the listing first, then the error
  // text.
  switch (capture) {
    case Capture::None:
      break;
    case Capture::Stdout:
      out.output = std::move(listing);
      break;
    case Capture::Stderr:
      out.output = std::move(error);
      break;
    case Capture::Combined:
      out.output = std::move(listing) + error;
      break;
  }
  // The status only says the command failed; the library's error text reaches the caller only
  // through output, with Stderr or Combined capture.
  if (rc != 0) out.status = Fail(kFailed);
  return out;
}

Status LibNftables::Script(std::string_view script, bool check) {
  std::lock_guard lock(libraryMutex());
  Context ctx;
  if (!ctx.ok()) return Fail(kNoContext);
  // check sets the context's dry-run mode, so the script is validated but not committed.
  nft_ctx_set_dry_run(ctx.get(), check);
  std::string text(script);
  int rc = nft_run_cmd_from_buffer(ctx.get(), text.c_str());
  if (rc == 0) return {};
  return Fail(std::string(kFailed) + ": " + std::string(TrimSpace(ctx.error())));
}

ProgramNftables::ProgramNftables(ProcessRunner& runner, std::string temp_dir)
    : runner_(runner), temp_dir_(temp_dir.empty() ? systemTempDir() : std::move(temp_dir)) {}

RunResult ProgramNftables::Command(const std::vector<std::string>& words, Capture capture) {
  return runner_.Run("nft", words, capture);
}

Status ProgramNftables::Script(std::string_view script, bool check) {
  // The last four characters, ".nft", are the suffix that mkostemps keeps; it replaces only the
  // six X's.
  std::string path = temp_dir_ + "/ferrymesh-XXXXXX.nft";
  int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return Fail("open " + temp_dir_ + "/ferrymesh-*.nft: " + std::strerror(errno));
  }
  // mkstemp already creates the file 0600; make sure of it whatever the umask.
  fchmod(fd, 0600);
  // Removes the file when this function returns, on every path after creation, including after nft
  // has read it.
  struct Remover {
    std::string p;
    ~Remover() { unlink(p.c_str()); }
  } remover{path};

  // Loops until all bytes are written, because write may write fewer than asked, and retries when
  // interrupted by a signal.
  size_t done = 0;
  while (done < script.size()) {
    ssize_t n = write(fd, script.data() + done, script.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported too, since a write error can first show up at close.
  if (close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));

  std::vector<std::string> args;
  if (check) args.emplace_back("-c");
  args.emplace_back("-f");
  args.push_back(path);
  // Only stderr is captured, so a failure reads as the runner's status plus nft's trimmed error
  // text, e.g. "exit status 1: <nft message>".
  RunResult r = runner_.Run("nft", args, Capture::Stderr);
  if (r.status) return {};
  return Fail(r.status.error().message() + ": " + std::string(TrimSpace(r.output)));
}

}  // namespace fm::nft
