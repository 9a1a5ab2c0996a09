#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnwick::sandbox {

namespace {

// The parts of the Landlock ABI newer than these headers (Linux 6.1).
constexpr uint64_t kAccessFsRefer = 1ULL << 13;      // ABI 2
constexpr uint64_t kAccessFsTruncate = 1ULL << 14;   // ABI 3
constexpr uint64_t kAccessFsIoctlDev = 1ULL << 15;   // ABI 5
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;    // ABI 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

struct RulesetAttr {  // struct landlock_ruleset_attr as of ABI 6
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

std::atomic<bool> pretend_unsupported{false};

uint64_t FsRights(int abi) {
  uint64_t rights = (1ULL << 13) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) rights |= kAccessFsRefer;
  if (abi >= 3) rights |= kAccessFsTruncate;
  if (abi >= 5) rights |= kAccessFsIoctlDev;
  return rights;
}

// The rights that apply to a file (not a directory) beneath a rule.
uint64_t FileRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
  if (abi >= 3) rights |= kAccessFsTruncate;
  if (abi >= 5) rights |= kAccessFsIoctlDev;
  return rights;
}

constexpr uint64_t kReadExecute =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// What every program needs to start and run: libraries, tools, settings,
// a few devices.
const std::vector<std::string>& SystemReadOnly() {
  static const std::vector<std::string> paths = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                                 "/etc", "/opt", "/dev/urandom", "/dev/random", "/dev/zero"};
  return paths;
}

// Adds a rule for a path that exists; a missing one is no error.
Status AddRule(int ruleset, const std::string& path, uint64_t rights, int abi) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return Ok();
    return Error::FromErrno(errno, "sandbox: open " + path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "sandbox: stat " + path);
  if (!S_ISDIR(st.st_mode)) rights &= FileRights(abi);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Error::FromErrno(errno, "sandbox: rule for " + path);
  }
  return Ok();
}

}  // namespace

Result<Mode> ParseMode(std::string_view text) {
  if (text == "off") return Mode::kOff;
  if (text == "auto" || text.empty()) return Mode::kAuto;
  if (text == "required") return Mode::kRequired;
  return Error("invalid sandbox mode \"" + std::string(text) + "\": must be off, auto or required",
               ErrorCode::kInvalidArgument);
}

int SupportedAbi() {
  if (pretend_unsupported) return 0;
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

void PretendUnsupportedForTesting(bool pretend) { pretend_unsupported = pretend; }

bool Active(const Policy& policy) { return policy.mode != Mode::kOff && SupportedAbi() > 0; }

Result<std::shared_ptr<const Ruleset>> Prepare(const Policy& policy) {
  if (policy.mode == Mode::kOff) return std::shared_ptr<const Ruleset>();
  int abi = SupportedAbi();
  if (abi == 0) {
    if (policy.mode == Mode::kRequired) {
      return Error("sandbox required, but this kernel has no Landlock (Linux 5.13 or later with Landlock enabled)",
                   ErrorCode::kPermissionDenied);
    }
    static std::once_flag warned;
    std::call_once(warned, [] {
      std::fputs("warning: this kernel has no Landlock; children run without a sandbox\n", stderr);
    });
    return std::shared_ptr<const Ruleset>();
  }
  RulesetAttr attr{FsRights(abi), 0, 0};
  size_t attr_size = sizeof(uint64_t);
  if (!policy.network && abi >= 4) {
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;  // handled and never granted
    attr_size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    // No signals to processes outside the box, no abstract Unix sockets of theirs.
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size = sizeof attr;
  }
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (fd < 0) return Error::FromErrno(errno, "sandbox: create ruleset");
  auto made = std::make_shared<Ruleset>();
  made->fd = UniqueFd(static_cast<int>(fd));
  Ruleset& ruleset = *made;
  uint64_t all = FsRights(abi);
  for (const std::string& p : SystemReadOnly()) TRY(AddRule(ruleset.fd.get(), p, kReadExecute, abi));
  for (const std::string& p : policy.read_only) TRY(AddRule(ruleset.fd.get(), p, kReadExecute, abi));
  TRY(AddRule(ruleset.fd.get(), "/dev/null", all, abi));
  for (const std::string& p : policy.read_write) TRY(AddRule(ruleset.fd.get(), p, all, abi));
  return std::shared_ptr<const Ruleset>(std::move(made));
}

Status RunRestricted(const Ruleset& ruleset, const std::function<Status()>& fn) {
  Status result = Ok();
  // Both the no-new-privileges bit and the Landlock domain belong to the
  // thread; this one ends when fn returns.
  std::thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      result = Error::FromErrno(errno, "sandbox: no_new_privs");
      return;
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.fd.get(), 0) != 0) {
      result = Error::FromErrno(errno, "sandbox: restrict");
      return;
    }
    result = fn();
  }).join();
  return result;
}

}  // namespace tarnwick::sandbox
