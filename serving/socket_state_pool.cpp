#include "serving/detail/socket_state_pool.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace tolvex {
namespace {

// 64 KiB chunks: about 390 blocks of asio's 168-byte state each.
constexpr std::size_t kChunkBytes = 64 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  std::mutex mutex;
  FreeBlock* free = nullptr;
  std::byte* unused = nullptr;  // the rest of the newest chunk
  std::byte* unusedEnd = nullptr;
  SocketStatePoolCounts counts;
};

Pool& ThePool() {
  // Never destroyed: asio returns blocks while the io_contexts of static objects and
  // threads are destroyed at exit, in no order relative to this one.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void* TakeSocketStateBlock(std::size_t size, std::size_t alignment) {
  const std::size_t blockSize = (std::max(size, sizeof(FreeBlock)) + alignment - 1) / alignment * alignment;
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (FreeBlock* block = pool.free) {
    pool.free = block->next;
    ++pool.counts.inUse;
    return block;
  }
  if (static_cast<std::size_t>(pool.unusedEnd - pool.unused) < blockSize) {
    // operator new's memory is aligned for any fundamental type, asio's state included.
    pool.unused = static_cast<std::byte*>(::operator new(kChunkBytes));
    pool.unusedEnd = pool.unused + kChunkBytes;
    ++pool.counts.chunks;
  }
  void* block = pool.unused;
  pool.unused += blockSize;
  ++pool.counts.inUse;
  return block;
}

void ReturnSocketStateBlock(void* block) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  --pool.counts.inUse;
  pool.free = new (block) FreeBlock{pool.free};
}

SocketStatePoolCounts SocketStatePoolCountsNow() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  return pool.counts;
}

}  // namespace tolvex
