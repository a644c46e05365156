// This binary's operator new, which fails on request: FailAllocationAfter(n) makes the
// n+1-th allocation after it on the calling thread throw std::bad_alloc, once.
#pragma once

namespace tolvex::testing {

void FailAllocationAfter(int allocations);

}  // namespace tolvex::testing
