# Sanitizer flavours of the whole build (scripts/build and scripts/test with BUILD_FLAVOUR=asan|tsan):
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, every report fatal
#   thread   ThreadSanitizer
# Every program built here stops at its first report with exit code ORLANE_SANITIZER_EXIT_CODE
# (defaults compiled into each program, see sanitizers/default_options.cpp; the *SAN_OPTIONS
# environment variables still override them), so the test support can tell a report in a child
# process from an ordinary failure. The tests' waits are stretched by ORLANE_TEST_TIME_FACTOR
# (tests/support/time_limits.h), as the instrumented programs run slower.
set(ORLANE_SANITIZE "" CACHE STRING "Sanitizer flavour: empty, address or thread")
set_property(CACHE ORLANE_SANITIZE PROPERTY STRINGS "" address thread)
set(ORLANE_SANITIZER_EXIT_CODE 86)

if(ORLANE_SANITIZE STREQUAL "")
  return()
elseif(ORLANE_SANITIZE STREQUAL "address")
  set(orlane_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(ORLANE_TEST_TIME_FACTOR 3)
elseif(ORLANE_SANITIZE STREQUAL "thread")
  set(orlane_sanitizer_flags -fsanitize=thread)
  # Boost.Asio's fenced blocks call std::atomic_thread_fence, which ThreadSanitizer does not model
  # and g++ flags as such (-Wtsan). The hand-off of handlers between threads does not rest on those
  # fences (the scheduler's queues are mutex-guarded, and those TSan sees), so it stays a warning.
  set(orlane_sanitizer_warnings -Wno-error=tsan)
  set(ORLANE_TEST_TIME_FACTOR 5)
else()
  message(FATAL_ERROR "ORLANE_SANITIZE must be empty, address or thread, not '${ORLANE_SANITIZE}'")
endif()

# Unoptimized, with line tables only (-g1, all a report's stack needs): the Boost-heavy translation
# units build much faster so, and nothing that a sanitizer would see is optimized away.
add_compile_options(${orlane_sanitizer_flags} -fno-omit-frame-pointer -O0 -g1)
# The instrumentation changes the code that g++'s flow-based warnings look at, and g++ 12 then
# reports uninitialized reads and out-of-bounds accesses that cannot happen (e.g. in a moved
# std::optional inside a coroutine frame). The normal build keeps them as errors; here they stay
# warnings, and the sanitizers check the real thing at run time.
add_compile_options(-Wno-error=maybe-uninitialized -Wno-error=uninitialized -Wno-error=array-bounds
  -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=restrict ${orlane_sanitizer_warnings})
add_link_options(${orlane_sanitizer_flags})

# Compiled into every program that links orlane_core (an interface source is built by each consumer).
add_library(orlane_sanitizer_defaults INTERFACE)
target_sources(orlane_sanitizer_defaults INTERFACE ${CMAKE_CURRENT_LIST_DIR}/sanitizers/default_options.cpp)
target_compile_definitions(orlane_sanitizer_defaults INTERFACE
  ORLANE_SANITIZER_EXIT_CODE=${ORLANE_SANITIZER_EXIT_CODE})
