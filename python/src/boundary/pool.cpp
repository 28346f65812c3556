/*
 * Runs a job with the interpreter lock released, optionally inside a TBB arena with a bounded
 * number of slots. Any exception is captured so the thread state is always restored before it
 * propagates.
 */
#include "python/src/boundary/pool.hpp"

#include <algorithm>
#include <exception>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "python/src/boundary/python.hpp"

namespace tqpy {

void run_impl(std::optional<std::size_t> n_threads, void (*fn)(void*), void* ctx) {
  std::exception_ptr failure;
  // The job must not call the Python C API, because the lock is released from here until the
  // restore.
  PyThreadState* state = PyEval_SaveThread();
  try {
    if (n_threads) {
      // More slots than the machine has processors would only make oneTBB warn on stderr.
      const std::size_t hw = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
      // The request is clamped to between 1 and the processor count: n_threads = 0 gives 1, and 64
      // on an 8-processor machine gives 8.
      const int slots = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(*n_threads, 1), hw));
      tbb::task_arena arena(slots);
      arena.execute([&] { fn(ctx); });
    } else {
      fn(ctx);
    }
  } catch (...) {
    // The exception is captured instead of propagating, so that the lock is always reacquired
    // first.
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  // It is rethrown with the lock held, so guard can turn it into a Python exception.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tqpy
