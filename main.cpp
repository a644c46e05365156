// tolvex: terminates TLS for a set of DNS names, routes each connection by its server
// name to a plain TCP upstream, and obtains and renews its own certificates.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace {

void ExitOnInterrupt(int) { _exit(2); }

// Process-wide set-up before anything starts: an interrupt from the console ends the
// process with status 2 and no log line; SIGTERM is left to the serving code; a peer that goes away never ends it; and as
// many descriptors as the hard limit allows, since every connection holds two.
void SetUpProcess(bool reloadOnHangup) {
  struct sigaction sa {};
  sa.sa_handler = ExitOnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM starts an orderly stop: blocked here, before any thread exists, so that
  // every thread inherits the block and the serving code waits for it (sigwait). SIGUSR1
  // reopens the access log, whose writer waits for it the same way; without an access
  // log it stays blocked and does nothing.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGUSR1);
  // SIGHUP reads the names file again, waited for the same way; without one it keeps
  // its default action.
  if (reloadOnHangup) sigaddset(&waited, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tolvex::TolvexServer server = tolvex::NewTolvexServer(args);
  SetUpProcess(!server.namesFile.empty());
  server.Start();
}
