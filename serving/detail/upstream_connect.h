// The connect to one of a served name's upstreams (serving/upstream.h), on the calling
// coroutine's event loop.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/result.h"
#include "serving/detail/async.h"
#include "serving/upstream.h"

namespace tolvex {

// A connection to one of name's upstreams. One upstream is connected to as it always
// was: every connection tries it, with the system's own connect timeout. A list goes
// round robin over the upstreams that are up; a connect that fails or takes longer than
// its share of kUpstreamConnectBudget moves on to the next, so the client sees one
// connection. An upstream that failed is down for downTime (a log line), then one
// connection tries it again; its first success brings it back (another line). used is
// the upstream connected to, or the last one tried.
inline constexpr std::chrono::seconds kUpstreamConnectBudget{10};
asio::awaitable<Result<Socket>> ConnectToUpstreams(const UpstreamGroup& group, const std::string& name,
                                                   std::chrono::milliseconds downTime, const Upstream*& used);

}  // namespace tolvex
