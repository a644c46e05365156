#include "serving/detail/live_connections.h"

#if TOLVEX_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#if TOLVEX_JEMALLOC
// jemalloc's start-up options, read under this name (jemalloc's header declares it;
// MALLOC_CONF in the environment adds to them). Each connection holds a few blocks of
// these sizes, OpenSSL's 7.6 KiB state of the connection among them. A slab of one or
// two pages holds one to eight of them, so a peak of ten thousand connections made tens
// of thousands of slabs, and jemalloc never frees the record it keeps of each (about 3 MB
// after such a peak). Slabs of 12 to 32 pages make them ten times fewer; the connections
// use the same memory.
const char* malloc_conf = "slab_sizes:512-512:16|1024-1024:16|1536-1536:12|8192-8192:32";
#endif

namespace tolvex {
namespace {
thread_local LiveConnections* thisThreadRegistry = nullptr;
}  // namespace

LiveConnection::LiveConnection(TlsConnection& client) : client_(client) {
  if (LiveConnections* registry = LiveConnections::OfThisThread()) registry->Add(*this);
}

LiveConnection::~LiveConnection() {
  if (owner_) owner_->Remove(*this);
}

LiveConnections* LiveConnections::OfThisThread() { return thisThreadRegistry; }

ConnectionCounters& LiveConnections::CountersOfThisThread() {
  thread_local ConnectionCounters unread;
  return thisThreadRegistry ? thisThreadRegistry->counters : unread;
}

void LiveConnections::AttachToThisThread() { thisThreadRegistry = this; }

void LiveConnections::StopAccepting() {
  for (Acceptor* listener : listeners_) {
    asio::error_code ignored;
    listener->close(ignored);
  }
  listeners_.clear();
}

void LiveConnections::CutAll() {
  for (LiveConnection* c = head_; c != nullptr; c = c->next_) {
    c->client_.Cut();
    if (c->upstream_) c->upstream_->Abort();
  }
}

void LiveConnections::Add(LiveConnection& c) {
  c.owner_ = this;
  c.next_ = head_;
  if (head_) head_->prev_ = &c;
  head_ = &c;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void LiveConnections::Remove(LiveConnection& c) {
  if (c.prev_)
    c.prev_->next_ = c.next_;
  else
    head_ = c.next_;
  if (c.next_) c.next_->prev_ = c.prev_;
  count_.fetch_sub(1, std::memory_order_relaxed);
}


bool ReleaseFreeMemory() {
#if TOLVEX_JEMALLOC
  // The calling thread's cache of small blocks first, so that their pages can go too;
  // then the unused pages of every arena (4096: all of them), at once rather than
  // after the allocator's decay time.
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  bool flushed = mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0) == 0;
  bool purged = mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0;
  return flushed && purged;
#else
  malloc_trim(0);  // reports only whether it found anything to give back
  return true;
#endif
}

}  // namespace tolvex
