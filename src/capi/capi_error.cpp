#include "capi_error.h"

namespace tessary::capi {
namespace {

// Returned when even the error cannot be allocated; tessary_error_free knows not to free it.
tessary_error outOfMemoryError{TESSARY_ERROR_NO_RESOURCES, {}};

tessary_error_kind kindOf(client::ClientError error) {
  switch (error) {
    case client::ClientError::noService: return TESSARY_ERROR_NO_SERVICE;
    case client::ClientError::refused: return TESSARY_ERROR_NOT_ADMITTED;
    case client::ClientError::timedOut: return TESSARY_ERROR_TIMED_OUT;
    case client::ClientError::noData: return TESSARY_ERROR_NO_DATA;
    case client::ClientError::connectionLost: return TESSARY_ERROR_CONNECTION_LOST;
    case client::ClientError::protocol: return TESSARY_ERROR_PROTOCOL;
    case client::ClientError::declined: return TESSARY_ERROR_DECLINED;
  }
  return TESSARY_ERROR_PROTOCOL;
}

}  // namespace

tessary_error* makeError(tessary_error_kind kind, std::string message) noexcept {
  try {
    return new tessary_error{kind, std::move(message)};
  } catch (...) {
    return &outOfMemoryError;
  }
}

tessary_error* makeError(const client::Error& error) noexcept {
  try {
    return makeError(kindOf(error.kind), error.message);
  } catch (...) {
    return &outOfMemoryError;
  }
}

tessary_error* invalidArgument(const char* what) noexcept {
  try {
    return makeError(TESSARY_ERROR_INVALID_ARGUMENT, std::string("invalid argument: ") + what);
  } catch (...) {
    return &outOfMemoryError;
  }
}

bool timeoutOf(int timeoutMs, std::chrono::milliseconds fallback, std::chrono::milliseconds& timeout) noexcept {
  if (timeoutMs < 0) return false;
  timeout = timeoutMs == TESSARY_DEFAULT_TIMEOUT ? fallback : std::chrono::milliseconds(timeoutMs);
  return true;
}

bool isStaticError(const tessary_error* error) { return error == &outOfMemoryError; }

}  // namespace tessary::capi

extern "C" {

tessary_error_kind tessary_error_get_kind(const tessary_error* error) {
  return error != nullptr ? error->kind : TESSARY_ERROR_INVALID_ARGUMENT;
}

const char* tessary_error_message(const tessary_error* error) {
  if (error == nullptr) return "no error";
  if (tessary::capi::isStaticError(error)) return "out of memory";
  return error->message.c_str();
}

void tessary_error_free(tessary_error* error) {
  if (error != nullptr && !tessary::capi::isStaticError(error)) delete error;
}

}  // extern "C"
