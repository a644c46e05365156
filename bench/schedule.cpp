// The renewal schedule at many names: a certificate manager over the many-name fixture
// (bench/many_names.py) looks up every name, as their first handshakes would, and then
// tells how many timers of the worker pool are armed and how many heap bytes each name
// costs. Run once holding every certificate and once holding one (the others dropped
// from memory, so that what stays per name is its renewal record, its schedule entry and
// its place in the set of dropped names).
//
//   tolvex-schedule CACHE_DIR COUNT HELD    one JSON line on standard output

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/workers.h"
#include "certificates/cert_manager.h"

namespace {

std::size_t HeapInUse() { return mallinfo2().uordblks; }

std::string NameOf(std::size_t i) { return "n" + std::to_string(i) + ".many.test"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: tolvex-schedule CACHE_DIR COUNT HELD\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::size_t held = std::strtoul(argv[3], nullptr, 10);

  // What the set of dropped names costs per name, measured on a set of its own.
  std::size_t before = HeapInUse();
  double setBytes = 0;
  {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.insert(NameOf(i));
    setBytes = static_cast<double>(HeapInUse() - before) / static_cast<double>(count);
  }
  malloc_trim(0);

  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0, failed = 0;
  auto done = [&](const Result<ServedCertificatePtr>& r) {
    std::lock_guard lock(mu);
    ++answered;
    if (!r) ++failed;
    cv.notify_all();
  };
  before = HeapInUse();
  const std::size_t timersBefore = WorkerPool::Process().PendingTimers();
  const auto started = std::chrono::steady_clock::now();
  CertManager manager(CertManager::Settings{
      .cache = CertCache(dir),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error("no issuance in the benchmark"); },
      .maxHeldCertificates = held,
  });
  for (std::size_t i = 0; i < count; ++i) {
    ClientHelloSummary hello;
    hello.serverName = NameOf(i);
    if (auto now = manager.CertificateForHello(hello, done)) done(*now);
    if (i % 1000 == 999) {  // a thousand lookups at a time at most
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered + 1000 > i + 1; });
    }
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(300), [&] { return answered == count; })) {
      std::fprintf(stderr, "only %zu of %zu lookups answered\n", answered, count);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last renewals scheduled
  const double perName = static_cast<double>(HeapInUse() - before) / static_cast<double>(count);
  std::printf(
      "{\"names\": %zu, \"held_bound\": %zu, \"failed\": %zu, \"lookup_s\": %.2f, \"pool_timers\": %zu, "
      "\"heap_bytes_per_name\": %.0f, \"dropped_set_bytes_per_name\": %.0f}\n",
      count, held, failed, seconds, WorkerPool::Process().PendingTimers() - timersBefore, perName, setBytes);
  return failed == 0 ? 0 : 1;
}
