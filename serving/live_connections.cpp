/*
 * Keeps a thread's open connections in a doubly linked list, which they join when built and leave
 * when destroyed. A thread has to attach its registry first, since connections built without one
 * stay unlisted.
 */
#include "serving/detail/live_connections.h"

#include <malloc.h>

namespace tolvex {
namespace {
thread_local LiveConnections* thisThreadRegistry = nullptr;
}  // namespace

LiveConnection::LiveConnection() {
  if (LiveConnections* registry = LiveConnections::OfThisThread()) registry->Add(*this);
}

LiveConnection::~LiveConnection() {
  if (owner_) owner_->Remove(*this);
}

LiveConnections* LiveConnections::OfThisThread() { return thisThreadRegistry; }

ConnectionCounters& LiveConnections::CountersOfThisThread() {
  // Takes the counts of a thread without a registry, so that callers need no null check.
  thread_local ConnectionCounters unread;
  return thisThreadRegistry ? thisThreadRegistry->counters : unread;
}

void LiveConnections::AttachToThisThread() { thisThreadRegistry = this; }

void LiveConnections::StopAccepting() {
  for (StoppableListener* listener : listeners_) listener->Stop();
  listeners_.clear();
}

void LiveConnections::CutAll() {
  // A cut connection may leave the list at once.
  for (LiveConnection* c = head_; c != nullptr;) {
    // Read before Cut, after which c may be gone; the following connection has to survive that
    // call.
    LiveConnection* next = c->next_;
    c->Cut();
    c = next;
  }
}

void LiveConnections::Add(LiveConnection& c) {
  c.owner_ = this;
  c.next_ = head_;
  if (head_) head_->prev_ = &c;
  head_ = &c;
  // Atomic so that another thread may read the count.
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

void ReleaseFreeMemory() {
  // Gives back the free pages inside the heap too, not only its top.
  malloc_trim(0);
}

}  // namespace tolvex
