// Default options of the sanitizer runtimes, read before main() by every program of a sanitizer
// build: the first report ends the program with ORLANE_SANITIZER_EXIT_CODE, so a report in a
// child process (the server or quillet-sim started by a test) fails that test.

#define ORLANE_STRINGIFY_(x) #x
#define ORLANE_STRINGIFY(x) ORLANE_STRINGIFY_(x)
#define ORLANE_SANITIZER_EXIT "exitcode=" ORLANE_STRINGIFY(ORLANE_SANITIZER_EXIT_CODE)

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=0:detect_leaks=1:" ORLANE_SANITIZER_EXIT;
}

const char* __lsan_default_options() { return ORLANE_SANITIZER_EXIT; }

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:" ORLANE_SANITIZER_EXIT;
}

const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:" ORLANE_SANITIZER_EXIT;
}

// Boost.Asio counts the references of a type-erased executor that holds a larger one (an
// any_io_executor around a strand) with a release decrement followed, on the last one, by an
// acquire fence (boost/asio/detail/atomic_count.hpp). ThreadSanitizer does not model fences, so the
// thread that frees the executor seems to race with the one that dropped the reference before.
// Only reports with that destructor in their stacks are left out.
const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}

}
