#pragma once
// The worker pool of a call: the core job runs with the interpreter lock released, on a fresh
// pool of max(n_threads, 1) workers or, with n_threads None, on the process-wide shared pool.
#include <cstddef>
#include <optional>
#include <utility>

namespace tqpy {

void run_impl(std::optional<std::size_t> n_threads, void (*fn)(void*), void* ctx);

/// Runs `job` (which must touch only owned data) with the lock released; the lock is
/// re-acquired on every path, and the job's exception is rethrown after.
template <class F>
auto run(std::optional<std::size_t> n_threads, F&& job) {
  using R = decltype(job());
  std::optional<R> result;
  auto thunk = [&] { result.emplace(job()); };
  run_impl(
      n_threads, [](void* p) { (*static_cast<decltype(thunk)*>(p))(); }, &thunk);
  return std::move(*result);
}

}  // namespace tqpy
