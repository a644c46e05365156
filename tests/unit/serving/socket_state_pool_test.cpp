#include "serving/detail/socket_state_pool.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace tolvex {
namespace {

// Opens count sockets on context and closes them again.
void OpenAndClose(asio::io_context& context, std::size_t count) {
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    sockets.push_back(std::make_unique<asio::ip::tcp::socket>(context));
    sockets.back()->open(asio::ip::tcp::v4());
  }
  for (auto& socket : sockets) socket->close();
}

TEST(SocketStatePool, AnEventLoopsSocketStatesComeFromThePoolAndGoBackWithTheLoop) {
  constexpr std::size_t kSockets = 1000;
  const SocketStatePoolCounts start = SocketStatePoolCountsNow();
  std::size_t chunksAfterFirstLoop = 0;
  {
    asio::io_context context;
    OpenAndClose(context, kSockets);
    // asio keeps a closed socket's state for the next socket; the loop holds them all.
    SocketStatePoolCounts held = SocketStatePoolCountsNow();
    EXPECT_GE(held.inUse, start.inUse + kSockets);
    EXPECT_GT(held.chunks, start.chunks);
    // The states of closed sockets are used again: no more blocks for a second round.
    OpenAndClose(context, kSockets);
    EXPECT_EQ(SocketStatePoolCountsNow().inUse, held.inUse);
    chunksAfterFirstLoop = SocketStatePoolCountsNow().chunks;
  }
  EXPECT_EQ(SocketStatePoolCountsNow().inUse, start.inUse);
  {
    // A later loop takes the blocks the first one gave back.
    asio::io_context context;
    OpenAndClose(context, kSockets);
  }
  EXPECT_EQ(SocketStatePoolCountsNow().chunks, chunksAfterFirstLoop);
  EXPECT_EQ(SocketStatePoolCountsNow().inUse, start.inUse);
}

}  // namespace
}  // namespace tolvex
