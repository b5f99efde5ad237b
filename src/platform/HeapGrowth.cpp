#include "platform/HeapGrowth.h"

#include <malloc.h>

namespace kelvane {

void GrowHeapsInLargeSteps() {
    constexpr int kStep = 8 << 20;
    // Also fixes the size from which a block gets a mapping of its own at 128 KiB, instead of letting it rise with
    // the largest block freed so far.
    ::mallopt(M_TOP_PAD, kStep);
}

}  // namespace kelvane
