// asio's own implementation, compiled once here (every file that includes asio sees it
// with ASIO_SEPARATE_COMPILATION, set on the asio target), so that the reactor's per-socket
// state can be placed before asio's sources make the first one: see
// serving/detail/socket_state_pool.h.
#include <asio/detail/config.hpp>

#if !defined(ASIO_SEPARATE_COMPILATION)
#error "asio's implementation is compiled here; ASIO_SEPARATE_COMPILATION must be set for every file"
#endif

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>

#include "serving/detail/socket_state_pool.h"

namespace asio::detail {

// The reactor's pool makes its blocks through these two; nothing else makes this type.
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* block = tolvex::TakeSocketStateBlock(sizeof(epoll_reactor::descriptor_state),
                                             alignof(epoll_reactor::descriptor_state));
  try {
    return new (block) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    tolvex::ReturnSocketStateBlock(block);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  tolvex::ReturnSocketStateBlock(state);
}

}  // namespace asio::detail

#include <asio/impl/src.hpp>
