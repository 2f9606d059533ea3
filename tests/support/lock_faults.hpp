#pragma once
// Marks a state lock as the program would: code holding it ends by an exception.
#include <stdexcept>

#include "state/fault_marked_lock.hpp"

template <class T>
void fail_while_holding(FaultMarkedLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
}
