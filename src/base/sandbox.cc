#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/sandbox_internal.h"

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

std::atomic<int> pretend_abi{-1};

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

// What every program needs to start and run: libraries, tools, settings,
// a few devices.
const std::vector<std::string>& SystemReadOnly() {
  static const std::vector<std::string> paths = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                                 "/etc", "/opt", "/dev/urandom", "/dev/random", "/dev/zero"};
  return paths;
}

Result<Mode> ParseMode(std::string_view text) {
  if (text == "off") return Mode::kOff;
  if (text == "auto" || text.empty()) return Mode::kAuto;
  if (text == "required") return Mode::kRequired;
  return Error("invalid sandbox mode \"" + std::string(text) + "\": must be off, auto or required",
               ErrorCode::kInvalidArgument);
}

int SupportedAbi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  int pretend = pretend_abi;
  return pretend >= 0 ? std::min(pretend, abi) : abi;
}

void PretendUnsupportedForTesting(bool pretend) {
  PretendAbiForTesting(pretend ? 0 : -1);
  PretendNoNamespacesForTesting(pretend);
}

void PretendAbiForTesting(int abi) { pretend_abi = abi; }

bool Active(const Policy& policy) {
  return policy.mode != Mode::kOff && (NamespacesAvailable() || SupportedAbi() > 0);
}

std::string Gaps(const Policy& policy) {
  if (!Active(policy) || NamespacesAvailable()) return "";
  std::string gaps = "processes a command starts may outlive it";
  if (!HiddenPaths().empty()) gaps += ", and the agent's own files beneath the writable directories are not hidden";
  return gaps;
}

Result<std::shared_ptr<const Ruleset>> Prepare(const Policy& policy) {
  if (policy.mode == Mode::kOff) return std::shared_ptr<const Ruleset>();
  if (NamespacesAvailable()) return PrepareNamespaces(policy);
  int abi = SupportedAbi();
  if (abi == 0) {
    if (policy.mode == Mode::kRequired) {
      return Error("sandbox required, but this kernel has no Landlock (Linux 5.13 or later with Landlock enabled) "
                   "and no user namespaces (bubblewrap)",
                   ErrorCode::kPermissionDenied);
    }
    static std::once_flag warned;
    std::call_once(warned, [] {
      std::fputs("warning: this kernel has neither Landlock nor user namespaces; children run without a sandbox\n", stderr);
    });
    return std::shared_ptr<const Ruleset>();
  }
  static std::once_flag partial;
  std::call_once(partial, [] {
    std::fputs("warning: no user namespaces (bubblewrap): boxes run on Landlock alone; processes a command starts may "
               "outlive it and the agent's own files beneath an allowed directory are not hidden\n",
               stderr);
  });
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
  made->landlock = UniqueFd(static_cast<int>(fd));
  // Landlock 4 refuses TCP only: without network every socket is refused.
  made->no_sockets = !policy.network;
  int ruleset = made->landlock.get();
  uint64_t all = FsRights(abi);
  for (const std::string& p : SystemReadOnly()) TRY(AddRule(ruleset, p, kReadExecute, abi));
  for (const std::string& p : policy.read_only) TRY(AddRule(ruleset, p, kReadExecute, abi));
  TRY(AddRule(ruleset, "/dev/null", all, abi));
  for (const std::string& p : policy.read_write) TRY(AddRule(ruleset, p, all, abi));
  return std::shared_ptr<const Ruleset>(std::move(made));
}

namespace {

// A filter that refuses every new socket (and io_uring, which could open
// one past it); pairs of connected sockets stay possible.
Status RefuseSockets() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return Error("sandbox: seccomp unavailable");
  int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0);
  if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
  if (rc == 0) rc = seccomp_load(filter);  // this thread only
  seccomp_release(filter);
  if (rc != 0) return Error::FromErrno(-rc, "sandbox: seccomp");
  return Ok();
}

}  // namespace

Status RunRestricted(const Ruleset& ruleset, const std::function<Status()>& fn) {
  if (!ruleset.landlock.valid()) return fn();  // the namespace launcher does the restricting
  Status result = Ok();
  // The no-new-privileges bit, the Landlock domain and the filter belong to
  // the thread; this one ends when fn returns.
  std::thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      result = Error::FromErrno(errno, "sandbox: no_new_privs");
      return;
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.landlock.get(), 0) != 0) {
      result = Error::FromErrno(errno, "sandbox: restrict");
      return;
    }
    if (ruleset.no_sockets) {
      if (Status refused = RefuseSockets(); !refused.ok()) {
        result = std::move(refused);
        return;
      }
    }
    result = fn();
  }).join();
  return result;
}

}  // namespace tarnwick::sandbox
