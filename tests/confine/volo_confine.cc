// volo_confine: runs a program under the system-call confinement that the
// voloctl unit asks systemd for, for the tests that cannot start the unit
// (systemd is not the init process there):
//
//   volo_confine --syscalls FILE --families AF_INET,AF_INET6,AF_UNIX
//                [--deny-write-execute] -- PROGRAM [ARGUMENTS...]
//
// FILE names the allowed system calls, one a line (the expansion of the
// unit's SystemCallFilter=); any other call fails with EPERM, as
// SystemCallErrorNumber=EPERM makes it. socket() works only for the listed
// address families (RestrictAddressFamilies=). --deny-write-execute refuses
// memory that is writable and executable at once, and making memory
// executable later (MemoryDenyWriteExecute=). Calls of other architectures
// kill the process (SystemCallArchitectures=native). The filter is loaded
// with no_new_privs set, and then PROGRAM is executed in place.
//
// Exits 2 on a usage or set-up error, 127 when PROGRAM cannot be executed.
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::map<std::string, int> kFamilies{{"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6},
                                           {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}};

// Calls whose arguments the options examine: never allowed outright.
const std::set<std::string> kExamined{"socket", "mmap", "mprotect", "pkey_mprotect"};

int Fail(const std::string& Message) {
  std::fprintf(stderr, "volo_confine: %s\n", Message.c_str());
  return 2;
}

// Argument Index compared by Op: with A for SCMP_CMP_EQ; for
// SCMP_CMP_MASKED_EQ, (argument & A) == B.
scmp_arg_cmp Compare(unsigned Index, scmp_compare Op, scmp_datum_t A, scmp_datum_t B = 0) {
  return scmp_arg_cmp{Index, Op, A, B};
}

int Allow(scmp_filter_ctx Filter, const char* Name, unsigned Count, const scmp_arg_cmp* Conditions) {
  const int Number = seccomp_syscall_resolve_name(Name);
  if (Number == __NR_SCMP_ERROR) return 0;  // not on this architecture
  return seccomp_rule_add_array(Filter, SCMP_ACT_ALLOW, Number, Count, Conditions);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string SyscallFile;
  std::string Families;
  bool DenyWriteExecute = false;
  int Next = 1;
  for (; Next < argc; ++Next) {
    const std::string Option = argv[Next];
    if (Option == "--") {
      ++Next;
      break;
    }
    if (Option == "--deny-write-execute") {
      DenyWriteExecute = true;
    } else if (Option == "--syscalls" && Next + 1 < argc) {
      SyscallFile = argv[++Next];
    } else if (Option == "--families" && Next + 1 < argc) {
      Families = argv[++Next];
    } else {
      return Fail("unknown option " + Option);
    }
  }
  if (SyscallFile.empty() || Families.empty() || Next >= argc) {
    return Fail("usage: volo_confine --syscalls FILE --families LIST [--deny-write-execute] -- PROGRAM [ARGS...]");
  }

  scmp_filter_ctx Filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (Filter == nullptr) return Fail("seccomp_init failed");

  std::ifstream Names(SyscallFile);
  if (!Names) return Fail("cannot read " + SyscallFile);
  std::set<std::string> Allowed;
  for (std::string Name; std::getline(Names, Name);) {
    if (!Name.empty()) Allowed.insert(Name);
  }
  for (const std::string& Name : Allowed) {
    if (kExamined.contains(Name)) continue;
    if (Allow(Filter, Name.c_str(), 0, nullptr) != 0) return Fail("cannot allow " + Name);
  }

  if (Allowed.contains("socket")) {
    std::istringstream List(Families);
    for (std::string Family; std::getline(List, Family, ',');) {
      if (!kFamilies.contains(Family)) return Fail("unknown address family " + Family);
      const scmp_arg_cmp Condition = Compare(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(kFamilies.at(Family)));
      if (Allow(Filter, "socket", 1, &Condition) != 0) return Fail("cannot allow socket for " + Family);
    }
  }

  const scmp_datum_t WriteExecute = PROT_WRITE | PROT_EXEC;
  if (Allowed.contains("mmap")) {
    if (DenyWriteExecute) {
      // Any protection but writable and executable together.
      for (scmp_datum_t Value : {scmp_datum_t{0}, scmp_datum_t{PROT_WRITE}, scmp_datum_t{PROT_EXEC}}) {
        const scmp_arg_cmp Condition = Compare(2, SCMP_CMP_MASKED_EQ, WriteExecute, Value);
        if (Allow(Filter, "mmap", 1, &Condition) != 0) return Fail("cannot allow mmap");
      }
    } else if (Allow(Filter, "mmap", 0, nullptr) != 0) {
      return Fail("cannot allow mmap");
    }
  }
  for (const char* Name : {"mprotect", "pkey_mprotect"}) {
    if (!Allowed.contains(Name)) continue;
    const scmp_arg_cmp Condition = Compare(2, SCMP_CMP_MASKED_EQ, scmp_datum_t{PROT_EXEC}, 0);
    if (Allow(Filter, Name, DenyWriteExecute ? 1 : 0, &Condition) != 0) return Fail(std::string("cannot allow ") + Name);
  }

  if (seccomp_load(Filter) != 0) return Fail("cannot load the filter");
  seccomp_release(Filter);
  execv(argv[Next], argv + Next);
  std::fprintf(stderr, "volo_confine: cannot execute %s: %s\n", argv[Next], std::strerror(errno));
  return 127;
}
