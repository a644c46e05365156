// The PROXY protocol header (HAProxy's format, versions 1 and 2) that tells an upstream
// the client's address and the address the client connected to.
#pragma once

#include <string>

#include "serving/detail/socket_address.h"

namespace tolvex {

// The header for a TCP connection from client to local (the address it connected to):
// version 1 is the text line "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n", version 2 the
// binary PROXY command. IPv4 clients of a dual-stack listener (::ffff:a.b.c.d) are given
// as IPv4; when only one side is IPv4, both are given as IPv6.
std::string ProxyHeader(int version, const SocketAddress& client, const SocketAddress& local);

}  // namespace tolvex
