// For tests and benchmarks: a shared state that holds the lock for every
// caller and accepts every record without keeping it.
#pragma once

#include "internal/email/dispatcher.h"
#include "internal/state/test_accessor.h"

namespace tarnvale::email::emailtest {

using NullState = state::statetest::NullAccessor<StateAccessor>;

}  // namespace tarnvale::email::emailtest
