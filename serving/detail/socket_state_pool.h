// Where asio keeps the state of each socket its event loops serve.
//
// asio's reactor keeps a state block for every socket it has ever had open at once and
// never frees one (a closed socket's block waits in the reactor for the next socket).
// Allocated one by one, the blocks of a peak of connections end up spread among the
// memory of those connections, and keep all of it from going back to the system once
// they have closed. serving/asio_library.cpp, the file asio itself is compiled in, takes
// the blocks from this pool instead: whole chunks that hold nothing else.
#pragma once

#include <cstddef>

namespace tolvex {

struct SocketStatePoolCounts {
  std::size_t chunks = 0;  // chunks taken from the allocator (never given back)
  std::size_t inUse = 0;   // blocks handed to asio and not yet returned
};

// Storage for one block of the given size and alignment: the pool serves one block kind,
// so every call gives the same size and alignment. Thread-safe.
void* TakeSocketStateBlock(std::size_t size, std::size_t alignment);
void ReturnSocketStateBlock(void* block);

SocketStatePoolCounts SocketStatePoolCountsNow();

}  // namespace tolvex
