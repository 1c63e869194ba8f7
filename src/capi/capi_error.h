#pragma once
// The C API's one error type and the guard every extern "C" function runs its body in: no
// exception leaves the library, and a failure to allocate the error itself still reports.
#include <tessary/client.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>

#include "client/client_error.h"

struct tessary_error {
  tessary_error_kind kind;
  std::string message;
};

namespace tessary::capi {

tessary_error* makeError(tessary_error_kind kind, std::string message) noexcept;
tessary_error* makeError(const client::Error& error) noexcept;
tessary_error* invalidArgument(const char* what) noexcept;

// The deadline a call asked for: its default for TESSARY_DEFAULT_TIMEOUT; nothing when negative.
bool timeoutOf(int timeoutMs, std::chrono::milliseconds fallback, std::chrono::milliseconds& timeout) noexcept;

// Runs `body` (which returns tessary_error*), turning any exception into an error.
template <class Body>
tessary_error* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return makeError(TESSARY_ERROR_NO_RESOURCES, "out of memory");
  } catch (const std::exception& failure) {
    return makeError(TESSARY_ERROR_NO_RESOURCES,
                     std::string("the library could not get what the call needs: ") + failure.what());
  } catch (...) {
    return makeError(TESSARY_ERROR_NO_RESOURCES, "the library could not get what the call needs");
  }
}

}  // namespace tessary::capi
