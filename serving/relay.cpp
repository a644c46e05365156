// The plain TCP side of the relay (see relay.h).
#include "serving/detail/relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace tolvex {

asio::awaitable<Error> TcpStream::WaitReadable() {
  if (aborted_) co_return Error("connection aborted");
  // An end or failure already seen also counts as readable, so the caller goes on to ReadSome and
  // learns of it there.
  if (inboxBegin_ < inboxEnd_ || ended_ || failure_) co_return Error();
  inboxBegin_ = inboxEnd_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(inbox_.get(), kInboxSize));
  inboxEnd_ = n;
  // A read that fills the inbox may have left bytes in the socket; a shorter one emptied it, which
  // spares ReadSome a recv.
  mayHoldMore_ = n == kInboxSize;
  if (aborted_) co_return Error("connection aborted");
  if (ec == asio::error::eof) {
    ended_ = true;
  } else if (ec == asio::error::operation_aborted) {
    co_return Error(ec.message());
  } else if (ec) {
    // Kept rather than returned: ReadSome reports it once the inbox is empty.
    failure_ = Error(ec.message());
  }
  co_return Error();
}

asio::awaitable<ReadResult> TcpStream::ReadSome(std::span<std::byte> buffer) {
  if (aborted_) co_return ReadResult{.error = Error("connection aborted")};
  std::size_t n = std::min(buffer.size(), inboxEnd_ - inboxBegin_);
  bool fromInbox = n > 0;
  std::copy_n(inbox_.get() + inboxBegin_, n, buffer.begin());
  inboxBegin_ += n;
  // With an empty buffer no recv is made, so its 0 cannot be taken for the end of the stream. For
  // a buffer of 100 and a full inbox with 60 bytes left, 60 are copied and recv is offered the
  // other 40.
  if (inboxBegin_ == inboxEnd_ && n < buffer.size() && !ended_ && !failure_ && (mayHoldMore_ || !fromInbox)) {
    std::span<std::byte> room = buffer.subspan(n);
    ssize_t got = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (got > 0) {
      n += static_cast<std::size_t>(got);
      mayHoldMore_ = static_cast<std::size_t>(got) == room.size();
    } else if (got == 0) {
      ended_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Not an error: the result may have n == 0 without eof, and the caller waits again.
      mayHoldMore_ = false;
    } else {
      failure_ = Error(std::strerror(errno));
    }
  }
  ReadResult result{.n = n};
  // Bytes still in the inbox hold back the end or error until a later call.
  if (inboxBegin_ == inboxEnd_) {
    result.eof = ended_;
    result.error = failure_;
  }
  co_return result;
}

asio::awaitable<Error> TcpStream::WriteAll(std::span<const std::byte> data) {
  if (aborted_) co_return Error("connection aborted");
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()));
  if (aborted_) co_return Error("connection aborted");
  if (ec) co_return Error(ec.message());
  co_return Error();
}

asio::awaitable<Error> TcpStream::ShutdownWrite() {
  if (aborted_) co_return Error("connection aborted");
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return Error(ec.message());
  co_return Error();
}

void TcpStream::Abort() {
  // Set before the cancel, so that a coroutine woken by it finds the flag. The socket stays open.
  aborted_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace tolvex
