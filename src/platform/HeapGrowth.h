#pragma once

namespace kelvane {

// Lets every heap of the process grow, and shrink, in steps of 8 MiB rather than page by page. A comparison builds
// thousands of small strings on two threads at once: a thread's own heap that grows one page at a time changes the
// address space once per page, and each change holds up the page faults of every other thread. A larger step costs
// address space only (a page becomes memory when it is first written); memory freed at the top of a heap is kept up
// to the same amount, so what is freed and soon used again is not faulted in a second time. Call once, first thing.
void GrowHeapsInLargeSteps();

}  // namespace kelvane
